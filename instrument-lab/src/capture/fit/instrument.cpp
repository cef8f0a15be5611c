/*
 * Turns the recorded single notes of a capture into a playable sampled instrument and measures how
 * closely a render of it matches the recording. `layout` picks the takes and splits keys and
 * velocities among them, and `definition` writes the resulting zones as JSON with voice, controls
 * and bus around them. `matched` pairs recorded with rendered notes by onset, and `entries` turns
 * the pairs into report lines. `dereverb` and `denoise` clean sample audio through one shared
 * overlap-add routine, `reshaped`, with spectral gains. `dereverb_frames` sets the frame size for
 * both and for `noise_spectra`, so the spectra measured there fit `denoise` only at the same rate.
 */
#include "instrument-lab/src/capture/fit/instrument.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <map>
#include <numbers>
#include <span>

#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/src/capture/sample_names.h"

namespace vorn_instrument_lab::capture::fit::instrument {

namespace json = vorn_base::json;
using notes::Note;
using report::Entry;
using report::Status;

namespace {

// How far above the noise's mean power a bin's power must be for `denoise` to keep it whole.
constexpr double noise_over = 2.0;

// `std::clamp` passes NaN through, so NaN is caught first and becomes the low bound.
double clamp_low(double v, double lo, double hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

// Ranks two takes of one note: the higher `decayed_db` wins, less a penalty that grows as
// `bleed_db` nears 0. A bleed of -40 dB costs 60 - 40 = 20 dB; 60 dB or more away from 0, or no
// bleed value, costs nothing. The note must have a sample.
double take_score(const Note& n) {
  const auto& s = *n.sample;
  const double penalty = s.bleed_db ? 60.0 - std::min(std::abs(*s.bleed_db), 60.0) : 0.0;
  return s.decayed_db - penalty;
}

// Clamps before narrowing, since a key outside 0 to 127 would otherwise wrap in the 8-bit type.
std::uint8_t key_of(std::int32_t key) { return static_cast<std::uint8_t>(std::clamp(key, 0, 127)); }

// Maps a 0 to 1 velocity onto the 1 to 127 scale but leaves it fractional, so that `layout` rounds
// only the midpoint between two layers. NaN counts as the softest, 1.
double layer_velocity(double velocity) {
  return std::isnan(velocity) ? 1.0 : std::clamp(velocity * 127.0, 1.0, 127.0);
}

}  // namespace

// Works in three passes: drop near-duplicate takes, give each remaining key a span of the
// keyboard, then split that span by velocity among the key's layers. Dropped takes and notes
// without a sample go to `issues`; wide stretches and capped gains go to `warnings`.
std::vector<Zone> layout(const CaptureReport& report, std::vector<std::string>& warnings, std::vector<Issue>& issues) {
  const auto& all = report.instrument.notes;
  std::map<std::uint64_t, std::string> names;
  for (auto& [index, name] : sample_names(all)) names[index] = std::move(name);
  auto candidates = notes::with_sample(all);
  // The passes below compare only neighbours, so takes of one key must be adjacent and rise in
  // velocity. `strong_order` ranks even NaN, which a plain `<` would not, and the sort needs a
  // consistent order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Note* a, const Note* b) {
    if (a->sample->root_key != b->sample->root_key) return a->sample->root_key < b->sample->root_key;
    return std::strong_order(a->velocity, b->velocity) < 0;
  });
  std::vector<const Note*> kept;
  for (const Note* c : candidates) {
    // Compares with the last kept take only, which may just have been replaced. With velocities
    // 0.50, 0.60 and 0.70, the third is a duplicate if 0.60 won the first comparison, but is kept
    // as its own layer if 0.50 did.
    if (!kept.empty() && kept.back()->sample->root_key == c->sample->root_key &&
        std::abs(kept.back()->velocity - c->velocity) < 0.12) {
      const Note* loser = c;
      // On equal scores the earlier, softer take stays.
      if (take_score(*c) > take_score(*kept.back())) {
        loser = kept.back();
        kept.back() = c;
      }
      issues.push_back(Issue::create("instrument.note." + std::to_string(loser->index),
                                     "a second " + note_name(c->sample->root_key) +
                                         " at about the same velocity: kept the cleaner take (round robins are not played)"));
      continue;
    }
    kept.push_back(c);
  }
  for (const auto& n : all)
    if (n.why_no_sample)
      issues.push_back(Issue::create("instrument.note." + std::to_string(n.index), "no sample: " + *n.why_no_sample));
  // Distinct keys in rising order. `kept` is sorted and clamping preserves that order, so
  // comparing with the last entry is enough to find repeats.
  std::vector<int> keys;
  for (const Note* n : kept) {
    const int k = key_of(n->sample->root_key);
    if (keys.empty() || keys.back() != k) keys.push_back(k);
  }
  std::vector<Zone> zones;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const int k = keys[i];
    // The keys between two roots are shared out without gap or overlap. For roots 60 and 67 the
    // six keys between split evenly: 60 reaches up to 63 and 67 down to 64. For 60 and 66 the odd
    // key goes to the upper root: 62 and 63. The outermost roots reach 12 keys further, within 0
    // to 127.
    const int lowest = i == 0 ? std::max(k - 12, 0) : keys[i - 1] + (k - keys[i - 1] - 1) / 2 + 1;
    const int highest = i + 1 == keys.size() ? std::min(k + 12, 127) : k + (keys[i + 1] - k - 1) / 2;
    const int down = k - lowest, up = highest - k;
    if (down > 5 || up > 5)
      warnings.push_back(note_name(lowest) + "-" + note_name(highest) + " play the " + note_name(k) +
                         " sample stretched up to " + std::to_string(std::max(down, up)) + " semitones (down " +
                         std::to_string(down) + ", up " + std::to_string(up) + "); a note recorded nearer would sound truer");
    std::vector<const Note*> layers;
    for (const Note* n : kept)
      if (key_of(n->sample->root_key) == k) layers.push_back(n);
    for (std::size_t j = 0; j < layers.size(); ++j) {
      const Note& n = *layers[j];
      const auto& s = *n.sample;
      const double sj = layer_velocity(n.velocity);
      // Neighbouring layers meet at the midpoint of their velocities. Takes at 0.4 and 0.8 lie at
      // 50.8 and 101.6, whose mean is 76.2, so the softer plays 1 to 76 and the louder 77 to 127.
      // This formula and the one for `to` must round alike, or a velocity would be played twice or
      // not at all.
      const int from = j == 0 ? 1 : static_cast<int>(std::floor((layer_velocity(layers[j - 1]->velocity) + sj) / 2)) + 1;
      int to = j + 1 == layers.size() ? 127 : static_cast<int>(std::floor((sj + layer_velocity(layers[j + 1]->velocity)) / 2));
      // Keeps the range from turning inside out when two layers land on nearly the same velocity.
      to = std::max(to, from);
      Zone z;
      z.note = n.index;
      // A note that `sample_names` gave no name falls back to its root key and layer number, such
      // as "60-2".
      const auto name = names.find(n.index);
      z.file = "samples/" +
               (name != names.end() ? name->second : std::to_string(s.root_key) + "-" + std::to_string(j + 1)) + ".wav";
      z.root_key = static_cast<std::uint8_t>(k);
      z.lowest_key = static_cast<std::uint8_t>(lowest);
      z.highest_key = static_cast<std::uint8_t>(highest);
      z.lowest_velocity = static_cast<std::uint8_t>(from);
      z.highest_velocity = static_cast<std::uint8_t>(to);
      z.cents = clamp_low(s.cents, -100, 100);
      // Undoes the velocity curve that `definition` writes, so that a note struck at its recorded
      // velocity plays the sample at its recorded level. At velocity 0.5 the curve gives 12 - 20 =
      // -8 dB and this gives +8 dB. Change the 40 and the 12 only together with that curve.
      z.gain_db = clamp_low((1 - n.velocity) * 40 - 12, -40, 24);
      z.velocity = n.velocity;
      z.peak_dbfs = n.peak_db;
      // Loop times are measured on the same clock as the sample's start, while a zone counts from
      // the start of its own file, hence the subtraction. The crossfade is a length and needs no
      // shift.
      if (s.loop)
        z.loop = Loop{std::max(s.loop->start_s - s.start_s, 0.0), std::max(s.loop->end_s - s.start_s, 0.0),
                      s.loop->crossfade_s};
      zones.push_back(std::move(z));
    }
  }
  // The gain passes +24 dB below velocity 0.1: at 0.05 it would be 0.95 * 40 - 12 = 26 dB, so the
  // zone plays 2 dB too soft and the user is told.
  for (const auto& z : zones) {
    const double need = (1 - z.velocity) * 40 - 12;
    if (need > 24)
      warnings.push_back("the " + note_name(z.root_key) + " sample at velocity " + fixed(z.velocity, 2) + " needs +" +
                         fixed(need, 0) + " dB to reach full velocity; it is capped at +24 dB");
  }
  return zones;
}

// Builds the whole document from the fitted values. Numbers that come from measurement go through
// `num`. The "attitude" and "environment" keys are present only when a floor or an environment is
// given, and `replayed` depends on that for "attitude".
json::Value definition(const Instrument& instrument, const std::string& id, const std::string& name, double follow,
                       const std::string& description, const std::optional<attitude::Floor>& floor,
                       const std::optional<json::Value>& environment, const FloorText& floor_text) {
  json::Value d = json::Value::object();
  d["format"] = "vorn.instrument/1";
  d["id"] = id;
  d["version"] = 1u;
  d["name"] = name;
  d["gm_program"] = 0u;
  d["tags"] = json::Value::array({"captured", "sampled"});
  d["license"] = "captured by the owner";
  d["description"] = description;
  json::Value voice = json::Value::object();
  json::Value velocity = json::Value::object();
  velocity["min"] = 0.01;
  velocity["max"] = 1u;
  voice["velocity"] = std::move(velocity);
  json::Value zones = json::Value::array();
  for (const auto& z : instrument.zones) {
    json::Value zone = json::Value::object();
    zone["file"] = z.file;
    zone["root_key"] = z.root_key;
    zone["cents"] = num(z.cents);
    json::Value keys = json::Value::object();
    keys["lowest"] = z.lowest_key;
    keys["highest"] = z.highest_key;
    zone["keys"] = std::move(keys);
    json::Value velocities = json::Value::object();
    velocities["lowest"] = z.lowest_velocity;
    velocities["highest"] = z.highest_velocity;
    zone["velocities"] = std::move(velocities);
    zone["gain_db"] = num(z.gain_db);
    if (z.loop) {
      json::Value loop = json::Value::object();
      loop["start"] = num(z.loop->start);
      loop["end"] = num(z.loop->end);
      // The crossfade is held to half the loop: a loop from 0.5 to 0.9 s allows at most 0.2 s. If
      // the loop bounds are NaN there is no half to compare with and the crossfade is written as
      // it stands.
      const double half = (z.loop->end - z.loop->start) / 2;
      loop["crossfade"] = num(std::isnan(half) ? z.loop->crossfade : std::min(z.loop->crossfade, half));
      zone["loop"] = std::move(loop);
    }
    zones.push_back(std::move(zone));
  }
  json::Value source = json::Value::object();
  source["type"] = "samples";
  source["zones"] = std::move(zones);
  source["crossfade"] = "neighbors";
  voice["sources"] = json::Value::array({source});
  voice["chain"] = json::Value::array();
  json::Value envelope = json::Value::object();
  envelope["curve"] = "linear";
  // In decibels this is 12 + 40 * (v - 1), since 3.981072 is +12 dB as an amplitude: +12 dB at
  // full velocity, -28 dB at zero. The zone gains from `layout` are its exact counterpart.
  envelope["level"] = "3.981072 * pow(10, (v - 1) * 2)";
  voice["envelope"] = std::move(envelope);
  voice["ends"] = "samples";
  d["voice"] = std::move(voice);
  json::Value release = json::Value::object();
  // The two expressions must stay inverses of each other. With a fitted release of 0.15 s, a
  // control at 0.5 gives 0.15 + 0.1 = 0.25 s, and (0.25 - 0.15) / 0.2 gives 0.5 back. The fitted
  // release is thus the control's zero position.
  const std::string r = expression_number(instrument.release);
  release["seconds"] = r + " + release * 0.2";
  release["inverse"] = "(heard - " + r + ") / 0.2";
  d["controls"] = controls(0.001, std::move(release));
  json::Value trim = json::Value::object();
  trim["type"] = "trim";
  // `balance_db` is written as at most 24, and anything above it goes into a linear `gain`. The
  // default level of 24.7 dB becomes a balance of 24 and a gain of 10^(0.7 / 20), about 1.08.
  const double t = clamp_low(instrument.level_db, -24, 36);
  if (t <= 24) {
    trim["balance_db"] = num(t);
  } else {
    trim["balance_db"] = 24u;
    trim["gain"] = num(std::pow(10.0, (t - 24) / 20));
  }
  d["bus"] = bus(std::move(trim));
  if (floor) {
    json::Value section = json::Value::object();
    section["name"] = "Recorded floor";
    section["description"] = floor_text.description;
    json::Value words = json::Value::array();
    for (const auto& w : floor_text.words) words.push_back(w);
    section["words"] = std::move(words);
    json::Value block = json::Value::object();
    block["type"] = "noise_floor";
    block["id"] = "floor";
    block["hiss_db"] = num(floor->hiss_db);
    block["hiss_tone"] = num(floor->hiss_tone);
    block["hum_db"] = num(floor->hum_db);
    block["hum_hz"] = num(floor->hum_hz);
    block["hum_harmonics"] = num(floor->hum_harmonics);
    block["crackle"] = num(floor->crackle);
    block["crackle_db"] = num(floor->crackle_db);
    block["follow"] = num(follow);
    // `replayed` reaches the floor as the first block of this chain, so it must stay at index 0.
    section["chain"] = json::Value::array({block});
    d["attitude"] = std::move(section);
  }
  if (environment) d["environment"] = *environment;
  return d;
}

// Takes its argument by value, so the caller's written definition keeps its own `follow`. Without
// an attitude section there is no floor to change, and the copy comes back as it was.
json::Value replayed(json::Value written) {
  if (json::find(written, "attitude")) written["attitude"]["chain"][0]["follow"] = num(0);
  return written;
}

json::Value controls(double attack_s, json::Value release) {
  json::Value out = json::Value::object();
  out["shown"] = json::Value::array({"release"});
  json::Value attack = json::Value::object();
  attack["seconds"] = attack_s;
  out["attack"] = std::move(attack);
  out["release"] = std::move(release);
  return out;
}

// The order in the array is the order of the chain: the trim comes after the compressor, so
// changing the fitted level does not change how hard the compressor is driven.
json::Value bus(json::Value trim) {
  json::Value gain = json::Value::object();
  gain["type"] = "gain";
  gain["value"] = 0.1;
  json::Value compressor = json::Value::object();
  compressor["type"] = "compressor";
  compressor["preset"] = "suite";
  return json::Value::array({std::move(gain), std::move(compressor), std::move(trim)});
}

std::string describe(const CaptureReport& report, const Instrument& instrument) {
  const std::size_t n = instrument.zones.size();
  std::size_t layered = 0;
  // A zone counts as a velocity layer when it does not cover the full 1 to 127. Two takes on one
  // key and one on another read "3 samples, 2 of them velocity layers".
  for (const auto& z : instrument.zones)
    if (z.lowest_velocity != 1 || z.highest_velocity != 127) ++layered;
  std::string out = report.instrument.description + " Captured as " + std::to_string(n) + " sample" + (n == 1 ? "" : "s");
  if (layered > 0) out += ", " + std::to_string(layered) + " of them velocity layers";
  return out + ".";
}

phrase::Phrase replay(const CaptureReport& report, std::uint32_t rate, bool baked, double tail) {
  phrase::Phrase p;
  p.notes = notes::replay(report.instrument.notes, report.environment.room.stops, baked);
  p.rate = rate;
  p.tail = tail;
  return p;
}

// Gives `notes::matching` a callback that finds, for a recorded note, the rendered note with the
// nearest onset and the zone that plays it. The results point into `render`, which must outlive
// them.
std::vector<Match> matched(const CaptureReport& report, const CaptureReport& render, const std::vector<Zone>& zones) {
  const auto& rendered = render.instrument.notes;
  const auto pairs = notes::matching(report.instrument.notes, [&](const Note& recorded) -> std::optional<Match> {
    const Note* nearest = nullptr;
    double best = 0;
    for (const auto& r : rendered) {
      const double distance = std::abs(r.onset_s - recorded.onset_s);
      if (!nearest || distance < best) {
        nearest = &r;
        best = distance;
      }
    }
    // Onsets 40 ms or more apart are not the same note. Written as a negated `<` so that a NaN
    // distance is refused too.
    if (!nearest || !(best < 0.04)) return std::nullopt;
    Match m;
    m.recorded = &recorded;
    m.rendered = nearest;
    // The zone made from this very note comes first. A note whose take was dropped in `layout` has
    // none, and is then looked up by the key and velocity ranges that would play it.
    for (std::size_t i = 0; i < zones.size(); ++i)
      if (zones[i].note == recorded.index) {
        m.zone = i;
        break;
      }
    if (!m.zone) {
      const std::int32_t key = recorded.sample->root_key;
      const double v = recorded.velocity * 127.0;
      for (std::size_t i = 0; i < zones.size(); ++i) {
        const auto& z = zones[i];
        // Velocity ranges end on whole numbers while `v` is fractional, so the upper bound is
        // widened by 1 to close the gap. A `v` of 76.4 lies between ranges ending at 76 and
        // starting at 77, and goes to the first one that admits it.
        if (z.lowest_key <= key && key <= z.highest_key && z.lowest_velocity <= v && v <= z.highest_velocity + 1) {
          m.zone = i;
          break;
        }
      }
    }
    return m;
  });
  std::vector<Match> out;
  for (const auto& [note, match] : pairs) out.push_back(match);
  return out;
}

// Each matched pair gives three lines: peak level, pitch and decay time. The first two name the
// zone field that would correct them; decay has no such field, so it passes a null parameter.
std::vector<Entry> entries(const std::vector<Zone>& zones, const CaptureReport& report, const CaptureReport& render) {
  std::vector<Entry> out;
  for (const auto& m : matched(report, render, zones)) {
    const Note& rec = *m.recorded;
    const Note& ren = *m.rendered;
    const std::string label = rec.pitch ? note_name(rec.pitch->key) : "note " + std::to_string(rec.index);
    // Without a detected pitch the pairing rests on onset alone, so the lines carry a low fixed
    // confidence.
    const double confidence = rec.pitch ? rec.pitch->confidence : 0.3;
    const auto add = [&](const char* what, const char* unit, std::optional<double> target, std::optional<double> remeasured,
                         double tolerance, bool percent, const char* parameter, std::optional<double> fitted) {
      Entry e;
      e.field = "instrument";
      e.quantity = "note." + std::to_string(rec.index) + "." + what;
      e.unit = unit;
      e.target = target;
      e.remeasured = remeasured;
      e.tolerance = tolerance;
      // The error stays empty unless both sides were measured, and an empty error counts as
      // approximate below. In percent mode it is relative: a decay of 2.2 s against 2.0 s is +10
      // %, inside the tolerance of 15.
      if (target && remeasured) e.error = percent ? (*remeasured / *target - 1) * 100 : *remeasured - *target;
      if (m.zone && parameter) {
        e.parameter = "zones[" + std::to_string(*m.zone) + "]." + parameter;
        e.fitted = fitted;
      }
      e.confidence = confidence;
      e.status = e.error && std::abs(*e.error) <= tolerance ? Status::reproduced : Status::approximate;
      e.note = label;
      out.push_back(std::move(e));
    };
    const Zone* zone = m.zone ? &zones[*m.zone] : nullptr;
    add("peak_db", "dBFS", rec.peak_db, ren.peak_db, 1, false, "gain_db",
        zone ? std::optional(zone->gain_db) : std::nullopt);
    // Cents relative to 440 Hz: 880 Hz gives 1200. The reference cancels when the two sides are
    // subtracted, so the error is the interval between recorded and rendered pitch.
    const auto cents = [](const Note& n) -> std::optional<double> {
      if (!n.pitch) return std::nullopt;
      return 1200.0 * std::log2(n.pitch->hz / 440.0);
    };
    add("pitch_cents_re_a4", "cents", cents(rec), cents(ren), 3, false, "cents",
        zone ? std::optional(zone->cents) : std::nullopt);
    const auto t60 = [](const Note& n) -> std::optional<double> {
      if (!n.timbre) return std::nullopt;
      return n.timbre->t60_s;
    };
    add("t60_s", "s", t60(rec), t60(ren), 15, true, nullptr, std::nullopt);
  }
  return out;
}

// Keeps the frame near 43 ms as a power of two: 2048 points at 44100 and 48000 Hz, 4096 at 96000
// Hz. The delay is about 50 ms in whole hops: at 48000 Hz, 2400 / 512 rounds to 5. It is at least
// 1, so a frame is not predicted from itself.
DereverbFrames dereverb_frames(double rate) {
  std::size_t n = static_cast<std::size_t>(std::pow(2.0, std::round(std::log2(2048.0 * rate / 48000.0))));
  n = std::clamp<std::size_t>(n, 512, 8192);
  const std::size_t hop = n / 4;
  const std::size_t delay =
      std::max<std::size_t>(static_cast<std::size_t>(std::round(rate * 0.05 / static_cast<double>(hop))), 1);
  return {n, hop, delay};
}

namespace {

// Each channel through short-time spectra (periodic Hann frames of `n` points
// at a quarter-frame hop), the bins of a frame scaled by the gains that
// `gains(channel, frame, power, g)` writes (a false return leaves the frame
// as it is), and added back so that unit gains give the input sample for
// sample. Each output channel is exactly as long as its input.
template <class Gains>
std::vector<std::vector<float>> reshaped(const std::vector<std::vector<float>>& channels, std::size_t n, Gains&& gains) {
  const std::size_t hop = n / 4, bins = n / 2 + 1;
  const auto window = dsp::hann(n);
  const auto fft = dsp::Fft::create(n);
  std::vector<std::vector<float>> out;
  out.reserve(channels.size());
  std::vector<double> power(bins), g(bins), re(n), im(n);
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const auto& input = channels[c];
    const std::size_t length = input.size();
    // The first frame starts three quarters of a frame before the input and the last at or just
    // before its end. Each input sample therefore lies under four frames, which the constant scale
    // below relies on, at the edges as well.
    const std::size_t frames = length / hop + 4;
    std::vector<double> sum(hop * frames + n, 0.0);
    for (std::size_t r = 0; r < frames; ++r) {
      const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(hop * (r + 1)) - static_cast<std::ptrdiff_t>(n);
      for (std::size_t i = 0; i < n; ++i) {
        const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(i);
        const double x = at >= 0 && static_cast<std::size_t>(at) < length ? input[static_cast<std::size_t>(at)] : 0.0;
        re[i] = x * window[i];
        im[i] = 0.0;
      }
      fft.run(re, im, false);
      for (std::size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
      // `g` is reused from frame to frame, so a callback that returns true must have written each
      // bin.
      if (gains(c, r, std::span<const double>(power), std::span<double>(g))) {
        for (std::size_t k = 0; k < bins; ++k) {
          re[k] *= g[k];
          im[k] *= g[k];
          // The upper half of the spectrum mirrors the lower, and scaling both alike keeps the
          // inverse real, which is why `im` can be dropped afterwards. Bin 0 and bin n / 2 have no
          // partner and must not be scaled twice.
          if (k > 0 && k < n - k) {
            re[n - k] *= g[k];
            im[n - k] *= g[k];
          }
        }
      }
      fft.run(re, im, true);
      const std::size_t at = hop * (r + 1);
      // The window is applied before and after the transform, and squared Hann windows at a
      // quarter-frame hop add up to 3/2, hence the factor 2/3. Another window or hop needs another
      // factor.
      for (std::size_t j = 0; j < n; ++j) sum[at + j] += re[j] * window[j] * (2.0 / 3.0);
    }
    std::vector<float> channel(length);
    // `sum` is shifted by `n` because the first frame starts at a negative time, so input sample i
    // sits at n + i.
    for (std::size_t i = 0; i < length; ++i) channel[i] = static_cast<float>(sum[n + i]);
    out.push_back(std::move(channel));
  }
  return out;
}

}  // namespace

// Predicts each bin's late reverberation as an earlier smoothed power times the decay the room
// gives over that delay, then subtracts it from the present power.
std::vector<std::vector<float>> dereverb(const std::vector<std::vector<float>>& channels,
                                         const std::array<double, room::band_count>& band_rt60, double rate,
                                         double max_suppression_db) {
  const auto [n, hop, delay] = dereverb_frames(rate);
  const std::size_t bins = n / 2 + 1;
  const double floor = std::pow(10.0, -max_suppression_db / 20.0);
  constexpr std::array<double, room::band_count> centres{125, 250, 500, 1000, 2000, 4000, 8000};
  std::vector<double> a(bins);
  for (std::size_t k = 0; k < bins; ++k) {
    // Decay times are interpolated along log frequency between band centres: 707 Hz lies halfway
    // between 500 and 1000. Below the first and above the last centre the end value holds, which
    // also keeps the search for `e` inside the array.
    const double f = std::max(static_cast<double>(k) * rate / static_cast<double>(n), 1.0);
    double t = 0;
    if (f <= 125) {
      t = band_rt60[0];
    } else if (f > 8000) {
      t = band_rt60[6];
    } else {
      std::size_t e = 1;
      while (centres[e] < f) ++e;
      t = band_rt60[e - 1] +
          (band_rt60[e] - band_rt60[e - 1]) * std::log(f / centres[e - 1]) / std::log(centres[e] / centres[e - 1]);
    }
    // The share of power left after the delay. Amplitude falls by 1000 in one decay time, and the
    // 2 turns that into power. With 0.5 s at 48000 Hz the delay is 2560 samples, or 53 ms, and the
    // share is about 0.23. A decay time of 0 gives 0, so nothing is subtracted.
    a[k] = std::exp(-2.0 * std::log(1000.0) * static_cast<double>(delay * hop) / (t * rate));
  }
  std::vector<double> smoothed(bins);
  // Only the last delay + 1 smoothed spectra are ever read again.
  std::vector<std::vector<double>> history(delay + 1, std::vector<double>(bins));
  return reshaped(channels, n, [&](std::size_t, std::size_t r, std::span<const double> power, std::span<double> g) {
    // The smoothing state is shared by all channels, and `reshaped` runs them one after another
    // with frames in order, so frame 0 marks a new channel and must clear it.
    if (r == 0) {
      std::fill(smoothed.begin(), smoothed.end(), 0.0);
      for (auto& h : history) std::fill(h.begin(), h.end(), 0.0);
    }
    for (std::size_t k = 0; k < bins; ++k) smoothed[k] = 0.5 * power[k] + 0.5 * smoothed[k];
    // With a delay of 5 there are 6 slots: frame 7 writes slot 1 and reads frame 2 from slot 2,
    // which frame 8 then overwrites. The write comes first, and one slot fewer would make it
    // destroy the spectrum about to be read.
    history[r % (delay + 1)] = smoothed;
    if (r < delay) return false;
    const auto& h = history[(r - delay) % (delay + 1)];
    for (std::size_t k = 0; k < bins; ++k)
      g[k] = power[k] > 1e-30 ? std::max(std::sqrt(std::max(1.0 - a[k] * h[k] / power[k], 0.0)), floor) : floor;
    return true;
  });
}

// Uses the same window and unscaled transform as `reshaped`, so these means compare directly with
// the powers `denoise` sees.
std::vector<std::vector<double>> noise_spectra(const vorn_audio_assets::wav::Audio& recording,
                                               std::span<const std::pair<double, double>> quiet) {
  const double rate = static_cast<double>(recording.rate);
  const std::size_t n = dereverb_frames(rate).size, hop = n / 4, bins = n / 2 + 1;
  const auto window = dsp::hann(n);
  const auto fft = dsp::Fft::create(n);
  std::vector<double> re(n), im(n);
  std::vector<std::vector<double>> out;
  for (const auto* channel : {&recording.left, &recording.right}) {
    // An empty right channel is measured from the left, so two spectra come back either way.
    const auto& x = channel->empty() ? recording.left : *channel;
    std::vector<double> mean(bins, 0.0);
    std::size_t count = 0;
    for (const auto& [a, b] : quiet) {
      // Skips spans that are negative, empty, reversed or NaN. The ends of the others are rounded
      // inward and cut to the recording's length before the conversion to an index.
      if (!(a >= 0) || !(b > a)) continue;
      const double length = static_cast<double>(x.size());
      const auto from = static_cast<std::size_t>(std::min(std::ceil(a * rate), length));
      const auto to = static_cast<std::size_t>(std::min(std::floor(b * rate), length));
      // Only whole frames count: a span from 0 to 0.1 s at 48000 Hz has 4800 samples, which hold
      // six frames of 2048 at a hop of 512.
      for (std::size_t at = from; at + n <= to; at += hop) {
        for (std::size_t i = 0; i < n; ++i) {
          re[i] = x[at + i] * window[i];
          im[i] = 0.0;
        }
        fft.run(re, im, false);
        for (std::size_t k = 0; k < bins; ++k) mean[k] += re[k] * re[k] + im[k] * im[k];
        ++count;
      }
    }
    if (count == 0) return {};
    for (auto& m : mean) m /= static_cast<double>(count);
    out.push_back(std::move(mean));
  }
  return out;
}

std::vector<std::vector<float>> denoise(const std::vector<std::vector<float>>& channels,
                                        const std::vector<std::vector<double>>& noise, double rate,
                                        double max_suppression_db) {
  const std::size_t n = dereverb_frames(rate).size, bins = n / 2 + 1;
  if (noise.empty()) return channels;
  // A different bin count means the spectra were measured with another frame size, where bin k
  // stands for another frequency.
  for (const auto& spectrum : noise)
    if (spectrum.size() != bins) return channels;
  const double floor = std::pow(10.0, -max_suppression_db / 20.0);
  return reshaped(channels, n, [&](std::size_t c, std::size_t, std::span<const double> power, std::span<double> g) {
    const auto& nk = noise[std::min(c, noise.size() - 1)];
    for (std::size_t k = 0; k < bins; ++k) {
      // The neighbouring bins steady the frame's estimate, and twice the mean
      // noise takes out what a frame of noise alone mostly holds.
      const std::size_t lo = k > 0 ? k - 1 : 0, hi = std::min(bins - 1, k + 1);
      double p = 0, q = 0;
      for (std::size_t j = lo; j <= hi; ++j) {
        p += power[j];
        q += nk[j];
      }
      // `p` and `q` sum the same bins, so their ratio needs no averaging, even at the ends where
      // only two bins are summed. Power at 8 times the noise gives sqrt(1 - 2 / 8), about 0.87; at
      // twice the noise or less the floor applies.
      g[k] = p > 1e-30 ? std::max(std::sqrt(std::max(1.0 - noise_over * q / p, 0.0)), floor) : floor;
    }
    return true;
  });
}

}  // namespace vorn_instrument_lab::capture::fit::instrument
