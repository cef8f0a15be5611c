/*
 * Turns measurements of a recording and its room into four axes from 0 to 1, short word lists and
 * sentences. The two attitude axes collect scored evidence and merge it through one shared rule,
 * while the two room axes are computed directly from decay, predelay and direct-to-reverb level.
 * Axes have to be computed first, because the word and description functions take them as
 * arguments, and the room description also takes the room's words. Missing measurements add no
 * evidence, or give a middle value with zero confidence.
 */
#include "instrument-lab/src/capture/vibe.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "base/src/saturate.h"
#include "instrument-lab/src/capture/debug.h"

namespace vorn_instrument_lab::capture::vibe {

namespace {

// Compares the text and not the pointers, and treats a null pointer as no match.
bool is(const char* text, std::string_view word) { return text != nullptr && std::string_view(text) == word; }

double finite_or_zero(double v) { return std::isfinite(v) ? v : 0.0; }

// One of four words by an axis value.
std::size_t position(double v) {
  // Written so that NaN as well as negative values fall into the first slot.
  if (!(v >= 0)) return 0;
  // Cuts the axis into quarters: 0.25 gives slot 1 and 0.6 gives slot 2. The cap is needed because
  // 1.0 would give 4, past the end of the four-word tables.
  return std::min<std::size_t>(vorn_base::to_usize(std::floor(4 * v)), 3);
}

std::string signed_fixed(double v, int decimals) {
  std::string s = fixed(v, decimals);
  return s.front() == '-' ? s : "+" + s;
}

}  // namespace

Combined combine(const Evidence& evidence) {
  Combined out;
  double keep = 1;
  for (const auto& [score, text] : evidence)
    if (std::isfinite(score)) keep *= 1 - std::clamp(score, 0.0, 1.0);
  out.value = 1 - keep;
  std::vector<std::pair<double, std::string>> shown;
  // Evidence too weak to mention still counts in the value above. Negative scores, clamped to zero
  // there, are dropped here as well.
  for (const auto& e : evidence)
    if (e.first > 0.02) shown.push_back(e);
  // Strongest first matters to the description, which quotes just the first few reasons. Ties keep
  // the order in which they were added.
  std::stable_sort(shown.begin(), shown.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& e : shown) out.basis.push_back(std::move(e.second));
  return out;
}

Axis clean_worn(const AttitudeView& v) {
  Evidence e;
  const auto& nf = v.noise_floor;
  // Hiss and hum count only with a clean floor, because otherwise the level is merely an upper
  // bound. Hiss scores 0 at -85 dBFS, 0.5 at -70 and 1 at -55.
  if (nf.measured && nf.clean && nf.hiss.present)
    e.emplace_back((nf.hiss.level_dbfs + 85) / 30, "hiss at " + fixed(nf.hiss.level_dbfs, 0) + " dBFS");
  if (nf.measured && nf.clean && nf.hum)
    e.emplace_back((nf.hum->level_dbfs + 85) / 35,
                   fixed(nf.hum->mains_hz, 0) + " Hz hum at " + fixed(nf.hum->level_dbfs, 0) + " dBFS");
  // Any crackle starts at 0.4, so 2 per second scores 0.6 and 6 per second already reaches 1.
  if (nf.crackle.present)
    e.emplace_back(nf.crackle.per_second / 10 + 0.4, "crackle (" + fixed(nf.crackle.per_second, 1) + " per second)");
  // The score is 0 at 16 kHz, 0.5 at 8 kHz and 1 at 4 kHz. If the noise does not share the edge,
  // the dullness may belong to the music, so the score is cut to 15 percent.
  if (const auto h = v.tone.high_3db_hz)
    e.emplace_back(finite_or_zero(std::clamp(0.5 * std::log2(16000 / *h), 0.0, 1.0) * (v.tone.edge_in_noise_floor ? 1.0 : 0.15)),
                   "top rolls off from " + fixed(*h / 1000, 1) + " kHz");
  // Wow needs 12 cents for a full score and flutter only 4, each scaled by its confidence.
  if (const auto& w = v.wow_flutter.wow)
    e.emplace_back(w->depth_cents / 12 * w->confidence,
                   "wow " + fixed(w->rate_hz, 1) + " Hz, \u00b1" + fixed(w->depth_cents, 1) + " cents");
  if (const auto& f = v.wow_flutter.flutter)
    e.emplace_back(f->depth_cents * 0.25 * f->confidence,
                   "flutter " + fixed(f->rate_hz, 1) + " Hz, \u00b1" + fixed(f->depth_cents, 1) + " cents");
  // Distortion scores from 0 at -40 dB to 1 at -10 dB, before the confidence is applied.
  if (is(v.saturation.verdict, "detected") && v.saturation.thd_db)
    e.emplace_back((*v.saturation.thd_db + 40) / 30 * v.saturation.confidence,
                   "saturation (THD " + fixed(*v.saturation.thd_db, 0) + " dB)");
  auto [value, basis] = combine(e);
  // The weights add up to 1, so this is an average of the four detectors' confidences, capped at
  // 0.95.
  return {std::move(basis), value,
          std::min(0.4 * nf.confidence + 0.25 * v.tone.confidence + 0.2 * v.wow_flutter.confidence +
                       0.15 * v.saturation.confidence,
                   0.95)};
}

Axis gentle_pushed(const AttitudeView& v) {
  Evidence e;
  const auto& c = v.dynamics.compression;
  // The logarithm makes 10:1 a full score and 4:1 about 0.6, before confidence. Ratios under 1 are
  // raised to 1 and so score 0.
  if (is(c.verdict, "detected") && c.ratio)
    e.emplace_back(c.confidence * std::log10(std::max(*c.ratio, 1.0)), "compressed about " + fixed(*c.ratio, 1) + ":1");
  // A crest of 18 dB or more adds nothing and 8 dB adds 0.6. Sustained sounds have a low crest by
  // nature, so this counts only when the notes decay.
  if (v.decaying && std::isfinite(v.dynamics.crest_db))
    e.emplace_back((18 - v.dynamics.crest_db) * 0.6 / 10, "crest factor " + fixed(v.dynamics.crest_db, 1) + " dB");
  if (is(v.saturation.verdict, "detected") && v.saturation.drive)
    e.emplace_back(*v.saturation.drive / 3 * v.saturation.confidence, "saturation drive " + fixed(*v.saturation.drive, 1));
  // A fixed score, given only from 10 s on, since a short take has a small loudness range anyway.
  if (const auto r = v.dynamics.loudness_range_lu; r && *r < 4 && v.seconds >= 10)
    e.emplace_back(0.3, "loudness range " + fixed(*r, 1) + " LU");
  auto [value, basis] = combine(e);
  return {std::move(basis), value,
          std::min(0.5 * c.confidence + 0.3 * v.dynamics.confidence + 0.2 * v.saturation.confidence, 0.95)};
}

std::vector<const char*> attitude_words(const AttitudeView& v, const Axis& cw, const Axis& gp) {
  std::vector<const char*> w;
  const auto& t = v.tone;
  const double tilt = t.tilt_db_per_octave;
  if (std::isfinite(tilt)) {
    // Tilts between -5 and -2.5 dB per octave get no word. A steeper test has to come before a
    // milder one, or -8 would read as "warm".
    if (tilt <= -7)
      w.push_back("dark");
    else if (tilt <= -5)
      w.push_back("warm");
    else if (tilt >= -2.5 && (!t.high_3db_hz || *t.high_3db_hz > 8000))
      w.push_back("bright");
  }
  if (t.high_3db_hz) {
    // Both words need the noise to share the edge, so a dull instrument recorded without such a
    // limit gets neither. From 10 kHz upward no word is given.
    if (*t.high_3db_hz < 5000 && t.edge_in_noise_floor)
      w.push_back("lo-fi");
    else if (*t.high_3db_hz < 10000 && t.edge_in_noise_floor)
      w.push_back("soft top");
  } else if (std::isfinite(tilt) && tilt >= -4 && !t.limited_by_sample_rate) {
    // Reached only when no high edge was found. A top set by the sample rate is excluded, since
    // nothing is known about the air above it.
    w.push_back("airy");
  }
  if (t.low_3db_hz && *t.low_3db_hz > 200) w.push_back("thin");
  if (std::any_of(t.resonances.begin(), t.resonances.end(), [](const auto& r) { return is(r.kind, "head_bump"); }))
    w.push_back("round");
  const auto& nf = v.noise_floor;
  if (nf.clean && nf.hiss.present && nf.hiss.level_dbfs > -65) w.push_back("hissy");
  if (nf.clean && nf.hum) w.push_back("humming");
  if (nf.crackle.present) w.push_back("dusty");
  if (v.wow_flutter.wow && v.wow_flutter.wow->depth_cents >= 3) w.push_back("wobbly");
  if (v.wow_flutter.flutter && v.wow_flutter.flutter->depth_cents >= 1) w.push_back("fluttery");
  if (is(v.saturation.verdict, "detected")) {
    // An absent character becomes null, which matches neither "even" nor "odd" and so ends as
    // "driven".
    const char* ch = v.saturation.character.value_or(nullptr);
    w.push_back(is(ch, "even") ? "tube-warm" : is(ch, "odd") ? "gritty" : "driven");
  }
  const auto& c = v.dynamics.compression;
  if (is(c.verdict, "none") && v.decaying && v.dynamics.crest_db > 15)
    w.push_back("open");
  else if (is(c.verdict, "detected"))
    w.push_back(c.ratio && *c.ratio >= 4 ? "squashed" : "glued");
  if (!v.stereo.is_stereo)
    w.push_back("mono");
  else if (v.stereo.width > 0.7)
    w.push_back("wide");
  else if (v.stereo.width < 0.2)
    w.push_back("narrow");
  // Missing evidence also yields a value near 0, so "clean" requires some confidence. "Worn" needs
  // none, because a high value can only come from evidence.
  if (cw.value <= 0.2 && cw.confidence >= 0.3)
    w.insert(w.begin(), "clean");
  else if (cw.value >= 0.6)
    w.insert(w.begin(), "worn");
  if (gp.value >= 0.6) w.push_back("pushed");
  // Removes only neighbouring repeats, which keeps the words in order.
  w.erase(std::unique(w.begin(), w.end(), [](const char* a, const char* b) { return std::string_view(a) == b; }), w.end());
  return w;
}

std::string attitude_description(const AttitudeView& v, const Axis& cw, const Axis& gp) {
  static constexpr std::array<const char*, 4> worn{"Clean", "Slightly worn", "Worn", "Very worn"};
  static constexpr std::array<const char*, 4> pushed{"gentle", "lightly pushed", "pushed", "pushed hard"};
  const std::string head = std::string(worn[position(cw.value)]) + " and " + pushed[position(gp.value)];
  // The list is sorted strongest first, so this keeps the three main signs of wear. The min guards
  // the iterator when there are fewer. All the reasons for being pushed follow.
  std::vector<std::string> reasons(cw.basis.begin(), cw.basis.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(cw.basis.size(), 3)));
  reasons.insert(reasons.end(), gp.basis.begin(), gp.basis.end());
  // With no evidence on either axis, the tilt serves as the reason. If that is not finite either,
  // the heading stands alone.
  if (reasons.empty()) {
    if (!std::isfinite(v.tone.tilt_db_per_octave)) return head + ".";
    reasons.push_back("a tilt of " + fixed(v.tone.tilt_db_per_octave, 1) + " dB per octave");
  }
  std::string joined;
  for (std::size_t i = 0; i < reasons.size(); ++i) joined += (i ? ", " : "") + reasons[i];
  return head + ": " + joined + ".";
}

Axis close_far(const room::Room& room) {
  // An upper bound on the decay says nothing about distance, so the middle value goes out with
  // zero confidence.
  if (room.upper_bound) return {{"the room's decay is not measured"}, 0.5, 0};
  double parts = 0, weight = 0;
  std::vector<std::string> basis;
  if (room.drr_db) {
    const double d = *room.drr_db;
    // Direct-to-reverb maps +8 dB to 0 (close), 0 dB to 0.5 and -8 dB to 1 (far).
    parts += finite_or_zero(std::clamp((8 - d) * 0.0625, 0.0, 1.0)) * 0.75;
    weight += 0.75;
    basis.push_back("direct-to-reverb " + signed_fixed(d, 1) + " dB");
  }
  if (room.predelay) {
    const double p = *room.predelay;
    // A short gap before the first reflections means a distant source: 0 ms scores 1 and 30 ms or
    // more scores 0.
    parts += finite_or_zero(std::clamp((0.03 - p) / 0.03, 0.0, 1.0)) * 0.25;
    weight += 0.25;
    basis.push_back("first reflections after " + fixed(p * 1000, 0) + " ms");
  }
  // Dividing by the weight keeps the full 0 to 1 range when one measure is missing, and the
  // confidence pays for the gap instead. With direct-to-reverb alone it is 0.75 of the room's.
  if (weight > 0) return {std::move(basis), parts / weight, weight * room.confidence};
  return {{"no release to measure distance from"}, 0.5, 0};
}

Axis small_vast(const room::Room& room) {
  if (!room.rt60) return {{"no decay measured"}, 0.5, 0};
  const double t = *room.rt60;
  // Logarithmic in decay time: 0.25 s gives 0, 1 s about 0.56 and 3 s gives 1. The factor 0.8
  // leaves the rest for predelay.
  const double size = finite_or_zero(std::clamp(std::log(4 * t) / std::log(12.0), 0.0, 1.0)) * 0.8;
  Axis out;
  out.basis.push_back("RT60 " + fixed(t, 2) + " s" + (room.upper_bound ? " (upper bound)" : ""));
  if (room.predelay) {
    const double p = *room.predelay;
    out.value = size + finite_or_zero(std::clamp(p / 0.06, 0.0, 1.0)) * 0.2;
    out.basis.push_back("predelay " + fixed(p * 1000, 0) + " ms");
  } else {
    // Without predelay the 0.8 is undone, so a long decay can still reach 1.
    out.value = size / 0.8;
  }
  out.confidence = room.upper_bound ? 0.2 : room.confidence;
  return out;
}

// Compares the mean decay of bands a and b with that of bands 2 and 3. One measured band of a pair
// is enough; with none in either pair there is no ratio.
std::optional<double> band_ratio(const room::Room& room, std::size_t a, std::size_t b) {
  const auto mean = [&](std::size_t i, std::size_t j) -> std::optional<double> {
    double sum = 0;
    int count = 0;
    for (std::size_t k : {i, j})
      if (k < room.bands.size() && room.bands[k].rt60) sum += *room.bands[k].rt60, ++count;
    if (count == 0) return std::nullopt;
    return sum / count;
  };
  const auto top = mean(a, b), bottom = mean(2, 3);
  if (!top || !bottom) return std::nullopt;
  return *top / *bottom;
}

std::vector<const char*> environment_words(const room::Room& room, const Axis& cf, const Axis& sv) {
  if (!room.rt60) return {"unknown room"};
  if (room.upper_bound) return {"unmeasured"};
  const double t = *room.rt60;
  std::vector<const char*> w;
  if (t < 0.3) w.push_back("dry");
  static constexpr std::array<const char*, 4> distance{"close", "near", "set back", "distant"};
  static constexpr std::array<const char*, 4> size{"small", "medium-sized", "large", "vast"};
  // Zero confidence marks the placeholder value 0.5, which would otherwise be reported as "set
  // back".
  if (cf.confidence > 0) w.push_back(distance[position(cf.value)]);
  w.push_back(size[position(sv.value)]);
  if (const auto low = band_ratio(room, 0, 1)) {
    if (*low > 1.25)
      w.push_back("boomy");
    else if (*low < 0.85)
      w.push_back("tight");
  }
  // Ratios above 0.85 and up to 0.9 get no word, nor do those from 0.65 to 0.85 when the decay
  // lies outside 0.3 to 1.2 s.
  if (const auto high = band_ratio(room, 4, 5)) {
    if (*high < 0.65)
      w.push_back("soft");
    else if (*high <= 0.85 && t >= 0.3 && t <= 1.2)
      w.push_back("wooden");
    else if (*high > 0.9)
      w.push_back(t >= 1.2 ? "airy" : "hard");
  }
  return w;
}

std::string environment_description(const room::Room& room, const Axis& cf, const Axis& sv,
                                    const std::vector<const char*>& words) {
  if (!room.rt60) return "The room could not be heard: no note rings out into silence.";
  const double t = *room.rt60;
  if (room.upper_bound)
    return "The room is not measured: no note stops sharply, so it rings at most " + fixed(t, 1) + " s.";
  static constexpr std::array<const char*, 4> size{"small", "medium-sized", "large", "very large"};
  static constexpr std::array<const char*, 4> distance{"close", "fairly close", "set back", "far away"};
  const std::string size_word = size[position(sv.value)];
  const std::string article = std::string_view("aeiou").find(size_word.front()) != std::string_view::npos ? "An" : "A";
  std::string character;
  // The order sets the priority: the first of these found among the words is used and the others
  // are left out.
  for (const char* pick : {"wooden", "hard", "soft", "boomy", "airy"})
    if (std::any_of(words.begin(), words.end(), [&](const char* w) { return std::string_view(w) == pick; })) {
      character = std::string(", ") + pick;
      break;
    }
  // The tests run from short to long, so 0.2 s is a "dry space", 0.6 s a "room", 1.5 s a "hall"
  // and 2 s or more a "space".
  const char* space = t < 0.3 ? "dry space" : t < 1 ? "room" : t < 2 ? "hall" : "space";
  const std::string where = cf.confidence > 0 ? std::string(", ") + distance[position(cf.value)] : "";
  // A 0.6 s decay without predelay gives a size of about 0.35. With "wooden" among the words and a
  // distance value of 0.4 this reads: A medium-sized, wooden room, fairly close, with about 0.6 s
  // of decay.
  return article + " " + size_word + character + " " + space + where + ", with about " + fixed(t, 1) + " s of decay.";
}

}  // namespace vorn_instrument_lab::capture::vibe
