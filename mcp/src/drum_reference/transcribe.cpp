// Tempo, downbeat and the quantised pattern of a drum reference.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>

#include "mcp/src/drum_reference/decode.h"
#include "mcp/src/drum_reference/drum_reference.h"

namespace vorn_mcp::drum_reference {

namespace {

using vorn_base::json::Value;

// Indexed by Lane, so the order here must follow the enum: kick, snare, hat. quantise writes the
// entry as the "voice" of a hit.
constexpr std::array<std::uint32_t, 3> voices = {0, 2, 4};

constexpr std::string_view limitations =
    "Kick, snare and closed-hat candidates inferred from bass, midrange and treble attacks. Other instruments, "
    "ghost notes and overlapping drums can be missed or misclassified. Automatic passage and downbeat selection "
    "are estimates; override start_seconds to choose an exact bar. Tempo estimates can differ by a factor of two. "
    "Velocity is relative within each lane.";

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::unexpected<std::string> refuse(std::string text) { return std::unexpected(std::move(text)); }

// Frames of `seconds`, rounded up and saturated at what a vector can index.
std::size_t frames_in(double seconds) {
  // The negated test on the next line also turns NaN into 0, and the saturation comes before the
  // cast because converting a double beyond the integer's range is undefined. One second gives
  // 22050 frames.
  const double frames = std::ceil(seconds * decode::rate);
  if (!(frames > 0.0)) return 0;
  if (frames >= 9.0e18) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(frames);
}

}  // namespace

// Tries each tempo from 60.0 to 180.0 BPM in tenths and keeps the one whose beat grid the attacks
// fit best. Time zero is taken as the downbeat, so callers must pass times relative to it, and the
// list must be in time order for the span check on its ends.
std::expected<double, std::string> estimate_tempo(std::span<const Attack> list) {
  if (list.size() < 4 || list.back().time - list.front().time < 0.65)
    return refuse("Too few distinct attacks to estimate tempo. Supply bpm or select a longer rhythm.");
  std::array<double, 3> most{};
  for (const Attack& a : list) most[a.lane] = std::max(most[a.lane], a.strength);
  std::vector<double> weight(list.size());
  double total = 0.0;
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Strength is relative to the strongest attack of the same lane, so a loud lane does not drown
    // a quiet one. The square root lifts soft attacks: a quarter of the lane's peak still weighs
    // 0.5.
    weight[i] = most[list[i].lane] > 0.0 ? std::sqrt(list[i].strength / most[list[i].lane]) : 0.0;
    total += weight[i];
  }
  double best_tempo = 60.0;
  double best = -std::numeric_limits<double>::infinity();
  // Counting in integers keeps the tenths free of accumulated rounding. A later tempo must score
  // strictly higher, so the slowest of equal ones wins.
  for (int i = 600; i <= 1800; ++i) {
    const double tempo = i / 10.0;
    double sum = 0.0;
    for (std::size_t a = 0; a < list.size(); ++a) {
      const Attack& attack = list[a];
      const double b = attack.time * tempo / 60.0;
      const double q = attack.lane == hat ? 4.0 : 2.0;
      // Distance in beats to the nearest sixteenth for hats, or the nearest eighth for kick and
      // snare. A kick at beat 1.3 gives 2.6 against 3, so d is 0.2 and its score is about 0.02;
      // one exactly on the grid scores 1.
      const double d = std::abs(b * q - std::round(b * q)) / q;
      double g = std::exp(-0.5 * (d / 0.07) * (d / 0.07));
      const double r = std::round(b);
      // Beats count from 0, so kicks earn the bonus on 0 and 2 and snares on 1 and 3. This helps
      // tell a tempo from its double, where those snares would land on 2 and 6 and lose it.
      if (std::abs(b - r) <= 0.11) {
        const bool even = std::fmod(r, 2.0) == 0.0;
        if ((attack.lane == kick && even) || (attack.lane == snare && !even)) g += 0.2;
      }
      sum += g * weight[a];
    }
    const double score = total > 0.0 ? sum / total : 0.0;
    if (score > best) {
      best = score;
      best_tempo = tempo;
    }
  }
  if (best < 0.62)
    return refuse(
        "The attacks do not establish a steady tempo from this downbeat. Supply bpm or choose another excerpt.");
  return best_tempo;
}

// Tries kicks as the downbeat first, and other lanes only if no kick qualifies; the first
// candidate to pass every test wins, not the best one. The list must be sorted by time, since the
// searches and early breaks rely on it.
std::expected<std::pair<double, double>, std::string> select_passage(std::span<const Attack> list,
                                                                     std::optional<double> bpm, std::uint32_t beats,
                                                                     double duration) {
  const double beat_count = static_cast<double>(beats);
  for (int pass = 0; pass < 2; ++pass) {
    double previous = -1.0;
    for (const Attack& candidate : list) {
      if ((pass == 0) != (candidate.lane == kick)) continue;
      // Attacks closer than 0.18 s to the last candidate tried are skipped, whether or not that
      // one passed. Starting from -1 lets an attack at time 0 through.
      if (candidate.time - previous < 0.18) continue;
      previous = candidate.time;
      // Starts 12 ms ahead so that the slice holds the onset of the attack: 2.000 s gives 1.988 s.
      // Very early attacks start at 0, which keeps the result from going negative.
      const double start = candidate.time < 0.04 ? 0.0 : candidate.time - 0.012;
      // Without a given bpm this assumes 180, the fastest that estimate_tempo returns, and so the
      // shortest possible passage. If even that does not fit, no later candidate in this pass can.
      if (start + beat_count * 60.0 / bpm.value_or(180.0) > duration + 0.04) break;

      const auto from = std::lower_bound(list.begin(), list.end(), start,
                                         [](const Attack& a, double t) { return a.time < t; });
      const auto to = std::lower_bound(from, list.end(), start + 6.0,
                                       [](const Attack& a, double t) { return a.time < t; });
      if (to - from < 4) continue;
      std::vector<Attack> window(from, to);
      // Moves the candidate to the origin, as estimate_tempo expects.
      for (Attack& a : window) a.time -= start;

      double tempo = 0.0;
      if (bpm) {
        tempo = *bpm;
      } else {
        auto estimated = estimate_tempo(window);
        if (!estimated) continue;
        tempo = *estimated;
      }
      // Repeats the length test with the actual tempo, using the same tolerance as the final check
      // in analyze. Tempo differs between candidates, so a later one may still fit.
      if (beat_count * 0.99 * 60.0 / tempo > duration - start + 0.04) continue;

      std::size_t all = 0, on_grid = 0;
      std::array<bool, 3> present{};
      std::array<bool, 4> heard{};
      bool recurs = false;
      for (const Attack& a : window) {
        // Only the first four beats are judged, 2 s at 120 BPM.
        if (!(a.time < 240.0 / tempo)) break;
        ++all;
        const double b = a.time * tempo / 60.0;
        const double q = std::round(4.0 * b) / 4.0;
        // Within 0.09 beat of a sixteenth counts as on the grid. The candidate itself lies near 0,
        // so recurrence needs another attack of its lane at least half a beat later.
        if (std::abs(b - q) < 0.09) {
          ++on_grid;
          present[a.lane] = true;
          if (q >= 0.5 && a.lane == candidate.lane) recurs = true;
        }
        const double r = std::round(b);
        // An attack at beat 3.95 rounds to 4, which belongs to the next bar and would index past
        // the array.
        if (r < 4.0 && std::abs(b - r) < 0.105) heard[static_cast<std::size_t>(r)] = true;
      }
      const auto beats_heard = std::count(heard.begin(), heard.end(), true);
      const auto lanes_present = std::count(present.begin(), present.end(), true);
      // Cross-multiplied to stay in integers: three quarters of the attacks must be on the grid,
      // so 6 of 8 passes as 24 >= 24.
      if (beats_heard >= 3 && on_grid * 4 >= all * 3 && lanes_present >= 2 && recurs) return std::pair{start, tempo};
    }
  }
  return refuse("No recurring drum passage for the requested bars within the first " + fixed(duration, 1) +
                "s. Supply start_seconds at a downbeat and bpm, choose fewer bars, or use a drum stem.");
}

// Expects times measured from the downbeat. At 120 BPM a step is 0.125 s, so two bars take 4 s and
// 32 steps.
std::expected<Pattern, std::string> quantise(std::span<const Attack> list, double tempo, std::uint8_t bars) {
  const double needed = bars * 4u * 60.0 / tempo;
  const double step_seconds = 15.0 / tempo;
  const std::uint32_t steps = bars * 16u;
  // One attack per (step, lane): the stronger, the earlier of equal ones.
  std::map<std::pair<std::uint32_t, std::uint32_t>, Attack> kept;
  for (const Attack& a : list) {
    if (!(a.time < needed)) continue;
    const double step = std::round(a.time / step_seconds);
    // An attack just before the end can round up to the step after the last. In one bar at 120
    // BPM, 1.95 s is 15.6 steps and rounds to 16, so it is dropped.
    if (step >= steps) continue;
    const auto key = std::pair{static_cast<std::uint32_t>(step), a.lane};
    auto [at, inserted] = kept.try_emplace(key, a);
    if (!inserted && a.strength > at->second.strength) at->second = a;
  }
  if (kept.empty()) return refuse("No clear drum attacks inside the requested bars.");
  // Peaks are taken after the duplicates are gone, so the strongest kept hit of each lane gets
  // velocity 1.
  std::array<double, 3> reference{};
  for (const auto& [key, a] : kept) reference[a.lane] = std::max(reference[a.lane], a.strength);

  Value hits = Value::array();
  double offsets = 0.0;
  for (const auto& [key, a] : kept) {
    // Signed distance in steps, at most half a step either way, positive when late. At 120 BPM an
    // attack at 0.14 s is 1.12 steps: step 1, offset 0.12, nudge 29 in 240ths of a step.
    const double offset = a.time / step_seconds - key.first;
    const double level = reference[a.lane] > 0.0 ? std::sqrt(a.strength / reference[a.lane]) : 0.0;
    Value hit = Value::object();
    hit["step"] = key.first;
    hit["voice"] = voices[a.lane];
    hit["velocity"] = std::round(1000.0 * std::clamp(level, 0.12, 1.0)) / 1000.0;
    hit["nudge"] = static_cast<std::int64_t>(std::clamp(std::round(offset * 240.0), -230.0, 230.0));
    hits.push_back(std::move(hit));
    offsets += std::abs(offset);
  }
  return Pattern{std::move(hits),
                 std::round(step_seconds * offsets * 1000.0 / static_cast<double>(kept.size()) * 10.0) / 10.0};
}

// Checks the arguments, decodes, settles start and tempo, then quantises. Each stage passes its
// own refusal on, and nothing is decoded until the arguments have passed.
std::expected<Value, std::string> analyze(const Decoder& decode, std::optional<double> start_seconds,
                                          std::uint8_t bars, std::optional<double> bpm, double input_seconds) {
  if (start_seconds && (!std::isfinite(*start_seconds) || *start_seconds < 0.0))
    return refuse("start_seconds must be a finite, nonnegative downbeat in the reference.");
  if (start_seconds) *start_seconds += 0.0;  // -0 reads as 0
  if (bars < 1 || bars > 4) return refuse("Choose one to four 4/4 bars (16 to 64 steps).");
  // Written as a negated range so that NaN is refused too.
  if (bpm && !(*bpm >= 40.0 && *bpm <= 240.0)) return refuse("Reference bpm must be between 40 and 240.");
  if (!std::isfinite(input_seconds) || !(input_seconds > 0.0))
    return refuse("Reference analysis requires a positive input duration limit.");

  const std::uint32_t beats = bars * 4u;
  // With no tempo known, allows one second per beat, which is the 60 BPM floor of the estimate,
  // and at least 8 s to estimate from: one bar reads 8 s, four bars 16 s.
  const double span = bpm ? beats * 60.0 / *bpm : std::max(static_cast<double>(beats), 8.0);
  if (bpm && span > input_seconds) return refuse("Requested bars exceed the configured input duration limit.");

  // A given start decodes only the span needed; otherwise up to the first minute is decoded and
  // searched.
  auto excerpt = start_seconds ? decode(*start_seconds, std::min(span, input_seconds))
                               : decode(0.0, std::min(60.0, input_seconds));
  if (!excerpt) return std::unexpected(std::move(excerpt.error()));
  for (const vorn_base::Frame& f : *excerpt)
    if (!std::isfinite(f.left) || !std::isfinite(f.right)) return refuse("The selected audio contains non-finite samples.");
  if (excerpt->empty()) return refuse("No audio at this start time. Choose a downbeat inside the file.");
  const double duration = static_cast<double>(excerpt->size()) / decode::rate;

  double passage = 0.0;
  double tempo = bpm.value_or(0.0);
  if (!start_seconds) {
    const std::vector<Attack> all = attacks(*excerpt);
    auto chosen = select_passage(all, bpm, beats, duration);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    passage = chosen->first;
    tempo = chosen->second;
  }

  // Clamped to the excerpt's size, because rounding could step past the end and the subtraction
  // below would then wrap.
  const std::size_t from = std::min(excerpt->size(), static_cast<std::size_t>(std::round(passage * decode::rate)));
  const std::size_t length = std::min(excerpt->size() - from, frames_in(span));
  // Detection runs again on the slice so that times count from the chosen downbeat, which both
  // estimate_tempo and quantise take as zero.
  const std::vector<Attack> found = attacks(std::span(*excerpt).subspan(from, length));
  if (found.empty()) return refuse("No clear drum attacks in this excerpt. Choose a different passage or a drum stem.");
  if (start_seconds && !bpm) {
    auto estimated = estimate_tempo(found);
    if (!estimated) return std::unexpected(std::move(estimated.error()));
    tempo = *estimated;
  }

  const double needed = beats * 60.0 / tempo;
  // Allows 1% plus 40 ms of missing audio: two bars at 120 BPM need 4 s, and 3.92 s is about the
  // shortest accepted.
  if (needed * 0.99 > duration - passage + 0.04)
    return refuse("Only " + fixed(duration - passage, 2) + "s of reference audio available for " +
                  std::to_string(bars) + " bars at " + fixed(tempo, 1) + " BPM (" + fixed(needed, 2) +
                  "s needed); choose fewer bars, an earlier downbeat, or set bpm.");

  auto quantised = quantise(found, tempo, bars);
  if (!quantised) return std::unexpected(std::move(quantised.error()));

  Value pattern = Value::object();
  pattern["length"] = bars * 16u;
  pattern["hits"] = std::move(quantised->hits);
  Value out = Value::object();
  // A searched excerpt begins at 0, so passage is already a position in the recording. With a
  // given start passage stays 0 and the caller's value is reported.
  out["startSeconds"] = start_seconds.value_or(passage);
  out["startSource"] = start_seconds ? "provided" : "estimated";
  out["bars"] = static_cast<std::uint32_t>(bars);
  out["meter"] = "4/4";
  out["bpm"] = tempo;
  out["bpmSource"] = bpm ? "provided" : "estimated";
  out["stepBeats"] = 0.25;
  out["pattern"] = std::move(pattern);
  out["meanGridOffsetMs"] = quantised->mean_grid_offset_ms;
  out["limitations"] = std::string(limitations);
  return out;
}

}  // namespace vorn_mcp::drum_reference
