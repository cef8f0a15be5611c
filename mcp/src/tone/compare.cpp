/*
 * Sets a render's tone profile against a reference's and returns both a JSON report and a short
 * list of findings in words. compare() first runs the rules of findings_of, each of which may add
 * a weighted sentence, then sorts them by weight and keeps the heaviest. The JSON is built from
 * the same two profiles, with small helpers that put a reference and a render value side by side.
 * Differences are taken as render minus reference, so a positive band figure means the render has
 * more there. A measure missing from either profile mostly silences its rule instead of counting
 * as zero.
 */
#include <algorithm>
#include <cmath>
#include <compare>

#include "mcp/src/tone/tone.h"

namespace vorn_mcp::tone {

namespace {

// One sentence for the reader and the number it is ranked by. Weights of different rules share one
// scale, so changing one shifts which findings survive the cut in compare().
struct Finding {
  double weight;
  std::string message;
};

// A band at -60 dB or lower holds too little of the sound for a difference to mean anything; NaN
// and infinite levels fail too.
bool usable_band(double db) { return std::isfinite(db) && db > -60.0; }

Value brightness(const Profile& p) {
  Value out = Value::object();
  out["attack_hz"] = opt(p.attack_hz, 0);
  out["sustain_hz"] = opt(p.sustain_hz, 0);
  // Going from 2000 Hz in the attack to 1000 Hz in the sustain gives -1; null when either was not
  // measured.
  out["change_octaves"] = p.attack_hz && p.sustain_hz ? opt(std::log2(*p.sustain_hz / *p.attack_hz), 2) : Value();
  return out;
}

// Takes both values by copy and moves them in, so callers can pass temporaries cheaply.
Value pair(Value reference, Value render) {
  Value out = Value::object();
  out["reference"] = std::move(reference);
  out["render"] = std::move(render);
  return out;
}

// Four cases: both move, only the render, only the reference, or neither, which adds nothing.
// Movement lost from the reference weighs 6, more than movement added or changed, which weighs 4.
void movement_rule(std::vector<Finding>& out, const Motion& reference, const Motion& render, const std::string& label,
                   const std::string& unit) {
  if (reference && render) {
    const Movement& r = *reference;
    const Movement& n = *render;
    // Rates differ when they are more than 0.4 octave apart, a factor of about 1.32. Depths differ
    // when the gap exceeds half the larger: 2.0 against 0.9 does (1.1 over 1.0), 4 against 2 does
    // not.
    if (std::abs(std::log2(r.rate_hz / n.rate_hz)) > 0.4 ||
        std::abs(r.depth - n.depth) > 0.5 * std::max(r.depth, n.depth))
      out.push_back({4.0, label + " movement: reference " + fixed(r.rate_hz, 2) + " Hz, " + fixed(r.depth, 1) + " " +
                              unit + "; render " + fixed(n.rate_hz, 2) + " Hz, " + fixed(n.depth, 1) + " " + unit});
  } else if (render) {
    out.push_back({4.0, "the render's " + label + " moves at " + fixed(render->rate_hz, 2) + " Hz (" +
                            fixed(render->depth, 1) + " " + unit + "); the reference's does not"});
  } else if (reference) {
    out.push_back({6.0, "the reference's " + label + " moves at " + fixed(reference->rate_hz, 2) + " Hz (" +
                            fixed(reference->depth, 1) + " " + unit + " peak to peak); the render's does not"});
  }
}

// Here `a` is the reference and `b` the render, and swapping them would turn every sentence round.
// The order of the rules matters as well, since compare() keeps it for equal weights.
std::vector<Finding> findings_of(const Profile& a, const Profile& b) {
  std::vector<Finding> out;
  // 1. Octave bands.
  for (const auto& [hz, d] : band_differences(a, b))
    if (std::abs(d) >= 3.0)
      out.push_back({std::abs(d), band_label(hz) + " " + fixed(std::abs(d), 1) + " dB " + (d > 0 ? "more" : "less") +
                                      " than the reference (relative to the whole)"});
  // 2. Brightness.
  if (a.centroid_hz > 0 && b.centroid_hz > 0) {
    // Half an octave weighs 4 and a whole one 8, the same as a band that is 8 dB off. A centroid
    // of 0 is kept out, as it has no logarithm.
    const double o = std::log2(b.centroid_hz / a.centroid_hz);
    if (std::abs(o) >= 0.25)
      out.push_back({8.0 * std::abs(o), "the render is " + fixed(std::abs(o), 2) + " octave " +
                                            (o > 0 ? "brighter" : "darker") + " (centroid " + fixed(b.centroid_hz, 0) +
                                            " Hz against " + fixed(a.centroid_hz, 0) + " Hz)"});
  }
  // 3. Brightness after the attack; a centroid of 0 has no octave to move by.
  if (a.attack_hz && a.sustain_hz && b.attack_hz && b.sustain_hz && *a.attack_hz > 0 && *a.sustain_hz > 0 &&
      *b.attack_hz > 0 && *b.sustain_hz > 0) {
    // Compares the changes, not the brightness itself, so a render that is darker throughout but
    // moves alike is not reported here. Changes of -1.00 and -0.15 octave are 0.85 apart and weigh
    // 5.1.
    const double ca = std::log2(*a.sustain_hz / *a.attack_hz), cb = std::log2(*b.sustain_hz / *b.attack_hz);
    if (std::abs(ca - cb) >= 0.3)
      out.push_back({6.0 * std::abs(ca - cb), "after the attack the reference's brightness changes by " +
                                                  fixed(ca, 2, true) + " octave into the sustain, the render's by " +
                                                  fixed(cb, 2, true)});
  }
  // 4. Decay of held notes.
  if (a.decay_while_held_db_per_s && b.decay_while_held_db_per_s) {
    // The rates are negative while a note falls, hence the sign change in the text. At -6 and -12
    // dB/s the gap of 6 weighs 3 and reads as falls of 6.0 and 12.0.
    const double ra = *a.decay_while_held_db_per_s, rb = *b.decay_while_held_db_per_s;
    if (std::abs(ra - rb) >= 2.0)
      out.push_back({0.5 * std::abs(ra - rb), "held notes fall " + fixed(-ra, 1) + " dB/s in the reference, " +
                                                  fixed(-rb, 1) + " dB/s in the render"});
  }
  // 5 and 6. Movement.
  movement_rule(out, a.level_movement, b.level_movement, "level", "dB");
  movement_rule(out, a.spectral_movement, b.spectral_movement, "tone", "cents");
  // 7. Silence.
  if (a.silent) out.push_back({20.0, "the reference is silent: nothing sounds above digital silence"});
  // At 20, silence outranks the rules of fixed weight; only the scaled ones, such as a band more
  // than 20 dB off, can come before it.
  if (b.silent) out.push_back({20.0, "the render is silent: nothing sounds above digital silence"});
  // 8. Stereo width.
  if (a.width && b.width && std::abs(*a.width - *b.width) >= 0.15)
    out.push_back({3.0, "stereo width " + fixed(*a.width, 2) + " in the reference, " + fixed(*b.width, 2) +
                            " in the render (0 is mono)"});
  // 9. Noise.
  if (a.noise_floor_dbfs) {
    if (b.noise_floor_dbfs) {
      // Only a higher floor in the render is reported; a quieter one adds nothing.
      const double d = *b.noise_floor_dbfs - *a.noise_floor_dbfs;
      if (d >= 6)
        out.push_back({5.0, "the render's noise floor is " + fixed(d, 0) + " dB higher (" +
                                fixed(*b.noise_floor_dbfs, 0) + " against " + fixed(*a.noise_floor_dbfs, 0) +
                                " dBFS, both measured in a real silence)"});
    }
  } else if (b.noise_floor_dbfs && b.hiss) {
    // With no reference floor there is no difference to test, so the render's own hiss flag
    // decides.
    out.push_back({5.0, "the render hisses at " + fixed(*b.noise_floor_dbfs, 0) +
                            " dBFS in its silences; the reference has no real silence to compare"});
  }
  // 10. Distortion.
  if (a.stray_partials_db && b.stray_partials_db) {
    const double sa = *a.stray_partials_db, sb = *b.stray_partials_db;
    // The gap alone is not enough. Values of -70 and -45 dB are 25 apart but both under -40, which
    // feel_json words as clean, so nothing is said.
    if (std::abs(sb - sa) >= 10 && std::max(sa, sb) >= -40) {
      if (sb > sa)
        out.push_back({7.0, "the render is more distorted on held notes and chords: " + fixed(sb, 0) +
                                " dB of stray partials (intermodulation) against " + fixed(sa, 0) +
                                "; lower the drive or saturation, or the voice's own shaper"});
      else
        out.push_back({7.0, "the reference is more distorted on held notes and chords: " + fixed(sa, 0) +
                                " dB of stray partials (intermodulation) against the render's " + fixed(sb, 0)});
    }
  }
  // 11. Bell.
  if (a.bell && b.bell) {
    // How fast the upper partials fall relative to the fundamental: -30 against -10 dB/s gives
    // -20, and a value nearer 0 or above it means they ring on longer. Using the difference keeps
    // a note's overall decay out of the verdict.
    const double ring_a = a.bell->upper_db_per_s - a.bell->fundamental_db_per_s;
    const double ring_b = b.bell->upper_db_per_s - b.bell->fundamental_db_per_s;
    const double level = b.bell->upper_vs_fundamental_db - a.bell->upper_vs_fundamental_db;
    const double ring = ring_b - ring_a;
    // Either measure is enough. This branch is tested first, so it also wins when level and ring
    // point opposite ways.
    if (level >= 6 || ring >= 6)
      out.push_back({6.0, "the render is more bell-like: its upper partials ring on longer or louder against the "
                          "fundamental (" +
                              fixed(ring_b, 0, true) + " dB/s against " + fixed(ring_a, 0, true) +
                              " relative to the fundamental; " + fixed(-b.bell->upper_vs_fundamental_db, 0) +
                              " against " + fixed(-a.bell->upper_vs_fundamental_db, 0) + " dB under it)"});
    else if (level <= -6 || ring <= -6)
      out.push_back({5.0, "the reference is more bell-like: its upper partials ring on longer or louder against the "
                          "fundamental (" +
                              fixed(ring_a, 0, true) + " dB/s against the render's " + fixed(ring_b, 0, true) + "; " +
                              fixed(-a.bell->upper_vs_fundamental_db, 0) + " against " +
                              fixed(-b.bell->upper_vs_fundamental_db, 0) + " dB under it)"});
  }
  // 12. Attack time.
  if (a.pluck && b.pluck && a.pluck->attack_ms && b.pluck->attack_ms) {
    const double ta = *a.pluck->attack_ms, tb = *b.pluck->attack_ms;
    // Asks for 5 ms and a factor of two together: 4 against 12 ms passes, 40 against 50 ms does
    // not. Raising times to at least 1 ms keeps an attack of 0 ms out of the logarithm.
    if (std::abs(tb - ta) >= 5 && std::abs(std::log2(std::max(tb, 1.0) / std::max(ta, 1.0))) >= 1)
      out.push_back({5.0, std::string("the render's attack is ") + (ta > tb ? "sharper, more plucked" : "softer") +
                              " (" + fixed(tb, 0) + " ms against " + fixed(ta, 0) + " ms)"});
  }
  // 13. Fall in the first 200 ms.
  if (a.pluck && b.pluck && a.pluck->upper_fall_200ms_db && b.pluck->upper_fall_200ms_db) {
    const double fa = *a.pluck->upper_fall_200ms_db, fb = *b.pluck->upper_fall_200ms_db;
    // A larger fall means the upper partials died sooner, which the text calls more plucked.
    if (std::abs(fb - fa) >= 6)
      out.push_back({4.0, "in the first 200 ms the render's upper partials fall " + fixed(fb, 0) +
                              " dB, the reference's " + fixed(fa, 0) + " dB (" +
                              (fb > fa ? "the render is more plucked" : "the render holds its brightness longer") +
                              ")"});
  }
  return out;
}

}  // namespace

// Bands that are unusable on either side are left out, so the list may be shorter than the
// profile's; each entry therefore carries its centre frequency. The result is second minus first,
// and findings_of relies on that sign.
std::vector<std::pair<double, double>> band_differences(const Profile& first, const Profile& second) {
  std::vector<std::pair<double, double>> out;
  for (std::size_t b = 0; b < band_count; ++b)
    if (usable_band(first.bands[b]) && usable_band(second.bands[b]))
      out.emplace_back(band_centres[b], second.bands[b] - first.bands[b]);
  return out;
}

// The unit becomes part of the key, as in depth_db or depth_cents, so renaming a unit changes the
// report's shape. No movement is a plain null.
Value moved(const Motion& motion, std::string_view unit, std::int32_t decimals) {
  if (!motion) return nullptr;
  Value out = Value::object();
  out["rate_hz"] = opt(motion->rate_hz, 2);
  out["depth_" + std::string(unit)] = opt(motion->depth, decimals);
  return out;
}

// `found` tells the reader which other keys to expect: a level with its hiss flag, or the reason
// why none was measured.
Value noise_json(const Profile& p) {
  Value out = Value::object();
  if (p.noise_floor_dbfs) {
    out["found"] = true;
    out["dbfs"] = opt(p.noise_floor_dbfs, 1);
    out["hiss"] = p.hiss;
  } else {
    out["found"] = false;
    out["why"] = p.noise_why;
  }
  return out;
}

Value stereo_json(const Profile& p) {
  Value out = Value::object();
  if (p.correlation && p.width) {
    // Each limit belongs to the wider word, so a width of exactly 0.4 reads as wide.
    const double w = *p.width;
    out["correlation"] = opt(p.correlation, 2);
    out["width"] = opt(p.width, 2);
    out["word"] = w < 0.1 ? "mono or nearly" : w < 0.4 ? "narrow" : w < 0.9 ? "wide" : "very wide";
  } else {
    out["silent"] = true;
  }
  return out;
}

Comparison compare(const Profile& reference, const Profile& render) {
  std::vector<Finding> found = findings_of(reference, render);
  // Heaviest first by the total order, so an infinite or NaN weight still has
  // one place; equal weights keep the order the rules made them in.
  std::stable_sort(found.begin(), found.end(), [](const Finding& x, const Finding& y) {
    // Strictly greater, as the sort requires; testing for equal too would break its ordering rule.
    return std::strong_order(x.weight, y.weight) == std::strong_ordering::greater;
  });
  // The cut has to follow the sort, or the first rules would crowd out heavier findings from later
  // ones.
  if (found.size() > 6) found.resize(6);
  Comparison out;
  // Moves the text out, so `found` has no use after this loop.
  for (Finding& f : found) out.findings.push_back(std::move(f.message));

  const Profile& a = reference;
  const Profile& b = render;
  Value& j = out.json;
  j = Value::object();
  j["sign"] = "render minus reference";
  // No rule in findings_of reads level_db, so a louder render is shown by this number and not by a
  // finding of its own.
  j["level_db"] = opt(b.level_db - a.level_db, 1);
  Value bands = Value::array();
  // Lists every band, including those band_differences leaves out; such a band keeps its two
  // levels and gets a null difference.
  for (std::size_t i = 0; i < band_count; ++i) {
    Value band = Value::object();
    band["hz"] = band_centres[i];
    band["reference_db"] = opt(a.bands[i], 1);
    band["render_db"] = opt(b.bands[i], 1);
    band["difference_db"] =
        usable_band(a.bands[i]) && usable_band(b.bands[i]) ? opt(b.bands[i] - a.bands[i], 1) : Value();
    bands.push_back(std::move(band));
  }
  j["bands"] = std::move(bands);
  j["bands_note"] = "each band's share of the sounding power (dB), so level is not tone; level_db is the level";
  Value centroid = Value::object();
  centroid["reference_hz"] = opt(a.centroid_hz, 0);
  centroid["render_hz"] = opt(b.centroid_hz, 0);
  centroid["difference_octaves"] =
      a.centroid_hz > 0 && b.centroid_hz > 0 ? opt(std::log2(b.centroid_hz / a.centroid_hz), 2) : Value();
  j["centroid"] = std::move(centroid);
  j["brightness_after_attack"] = pair(brightness(a), brightness(b));
  j["decay_while_held_db_per_s"] = pair(opt(a.decay_while_held_db_per_s, 1), opt(b.decay_while_held_db_per_s, 1));
  j["level_movement"] = pair(moved(a.level_movement, "db", 1), moved(b.level_movement, "db", 1));
  j["spectral_movement"] = pair(moved(a.spectral_movement, "cents", 0), moved(b.spectral_movement, "cents", 0));
  Value stereo = pair(stereo_json(a), stereo_json(b));
  stereo["note"] = "correlation 1 and width 0 is mono; silence means nothing sounded";
  j["stereo"] = std::move(stereo);
  j["noise_floor"] = pair(noise_json(a), noise_json(b));
  Value feel = pair(feel_json(a), feel_json(b));
  feel["note"] =
      "stray_partials_db: held power in partials no note's harmonics explain (intermodulation; drive on chords "
      "raises it; under -40 clean, over -25 distorted); roughness: 20-150 Hz beating of the level on held notes and "
      "chords (0 steady; drive and intermodulation raise it); bell: upper partials (3.5-16 x the lowest strong "
      "partial) against it after each onset; pluck: attack 10-90 % and the fall in the first 200 ms; "
      "level_spread_db: 10th to 90th percentile of the sounding level (smaller is more held in)";
  j["feel"] = std::move(feel);
  Value list = Value::array();
  // Copies each sentence, because the caller gets the findings both as a list and inside the JSON.
  for (const std::string& f : out.findings) list.push_back(f);
  j["findings"] = std::move(list);
  return out;
}

}  // namespace vorn_mcp::tone
