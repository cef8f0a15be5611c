/*
 * Renders the phrase, analyses the recording over the same notes, and turns the two analyses into
 * one JSON object of differences. compare_to_reference fills a Comparison that holds both sides
 * and the rendered audio; differences() later reads it without changing it. Series and note lists
 * are paired purely by index, so both sides have to come from the same note list. Partials within
 * a note are the exception: they are matched by frequency ratio.
 */
#include "instrument-lab/src/compare.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace vorn_instrument_lab {

namespace {

using vorn_base::json::Value;
using analysis::NoteAnalysis;
using analysis::Partial;

// An absent side leaves the difference absent; putting 0 in its place would read as a perfect
// match.
std::optional<double> minus(std::optional<double> a, std::optional<double> b) {
  if (!a || !b) return std::nullopt;
  return *a - *b;
}

// Pairs with one side above -90 dB, each raised to -120 dB first, so a
// render that falls silent where the reference still rings counts its full
// shortfall without a -200 dB floor swamping the mean.
Value level_difference(const std::vector<double>& render, const std::vector<double>& reference) {
  // Only the common length is compared, so extra points at the end of the longer series have no
  // effect on the mean.
  const std::size_t n = std::min(render.size(), reference.size());
  double sum = 0.0;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // A render at -200 dB against a reference at -60 dB is kept and adds |-120 + 60| = 60 dB,
    // while -95 against -100 is skipped as silence on both sides. Written as negations, the test
    // also skips a pair of NaNs.
    if (!(render[i] > -90.0) && !(reference[i] > -90.0)) continue;
    sum += std::abs(std::max(render[i], -120.0) - std::max(reference[i], -120.0));
    ++kept;
  }
  Value out = Value::object();
  // Null, not 0, when every pair was silent; the test on the count also keeps the division from
  // running with zero.
  out["mean_abs_db"] = kept ? opt(sum / static_cast<double>(kept), 2) : Value(nullptr);
  return out;
}

Value centroid_difference(const std::vector<std::optional<double>>& render,
                          const std::vector<std::optional<double>>& reference) {
  const std::size_t n = std::min(render.size(), reference.size());
  double render_sum = 0.0, reference_sum = 0.0, abs_sum = 0.0;
  std::size_t kept = 0;
  Value trajectory = Value::array();
  for (std::size_t i = 0; i < n; ++i) {
    // Skipped points still advance the index, so the trajectory may have gaps but its times stay
    // true.
    if (!render[i] || !reference[i]) continue;
    const double a = *render[i], b = *reference[i];
    render_sum += a;
    reference_sum += b;
    abs_sum += std::abs(a - b);
    ++kept;
    Value entry = Value::object();
    // Point 30 gets t = 1.5. The 0.05 has to stay equal to the spacing of the analysis series, or
    // the times drift from the audio.
    entry["t"] = opt(static_cast<double>(i) * 0.05, 2);
    entry["render_hz"] = opt(a, 0);
    entry["reference_hz"] = opt(b, 0);
    entry["difference_hz"] = opt(a - b, 0);
    trajectory.push_back(std::move(entry));
  }
  Value out = Value::object();
  const double k = static_cast<double>(kept);
  // The signed mean lets errors cancel and the absolute mean doesn't: render 900 and 1100 against
  // reference 1000 and 1000 gives mean_hz 0 but mean_abs_hz 100.
  out["mean_hz"] = kept ? opt(render_sum / k - reference_sum / k, 0) : Value(nullptr);
  out["mean_abs_hz"] = kept ? opt(abs_sum / k, 0) : Value(nullptr);
  out["trajectory"] = std::move(trajectory);
  return out;
}

Value side_partial(const Partial& p) {
  Value out = Value::object();
  out["ratio"] = opt(p.ratio, 4);
  out["relative_db"] = opt(p.relative_db, 1);
  return out;
}

Value note_difference(const phrase::Note& note, const NoteAnalysis& render, const NoteAnalysis& reference) {
  // Greedy on purpose: each reference partial, in its own order, takes its
  // nearest remaining candidate, the earlier one of equal distance.
  std::vector<const Partial*> candidates;
  for (const Partial& p : render.partials) candidates.push_back(&p);
  Value matched = Value::array();
  Value missing = Value::array();
  // An early reference partial can use up a candidate that suits a later one better. With
  // references 1.00 and 1.02 and a single render partial at 1.02, the first takes it (0.02 is
  // within 0.03) and the second is listed as missing.
  for (const Partial& want : reference.partials) {
    // The window is 3 % of the reference ratio, so it widens for higher partials: 0.06 at ratio 2,
    // where 2.05 matches and 2.07 doesn't, and 0.3 at ratio 10.
    const double tolerance = 0.03 * want.ratio;
    auto best = candidates.end();
    double best_distance = 0.0;
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
      const double distance = std::abs((*it)->ratio - want.ratio);
      if (!(distance <= tolerance)) continue;
      if (best == candidates.end() || distance < best_distance) {
        best = it;
        best_distance = distance;
      }
    }
    if (best == candidates.end()) {
      missing.push_back(side_partial(want));
      continue;
    }
    // Bound to the Partial inside render.partials, not to the pointer's slot in candidates, so it
    // stays valid after the erase below while the iterator doesn't.
    const Partial& got = **best;
    // Removal limits a render partial to one match, and whatever remains after the loop is the
    // extra list.
    candidates.erase(best);
    Value entry = Value::object();
    entry["reference_ratio"] = opt(want.ratio, 4);
    entry["render_ratio"] = opt(got.ratio, 4);
    entry["ratio_difference"] = opt(got.ratio - want.ratio, 4);
    entry["level_difference_db"] = opt(got.relative_db - want.relative_db, 1);
    matched.push_back(std::move(entry));
  }
  Value extra = Value::array();
  for (const Partial* p : candidates) extra.push_back(side_partial(*p));

  std::optional<double> cents;
  if (render.fundamental && reference.fundamental) cents = render.fundamental->cents - reference.fundamental->cents;

  Value onset = Value::object();
  // Onset measures are present or null together, unlike the decay times below, where each can be
  // missing by itself. The conditionals also keep an empty onset from being dereferenced.
  const bool both = render.onset && reference.onset;
  onset["delay_ms"] = both ? opt(render.onset->delay_ms - reference.onset->delay_ms, 1) : Value(nullptr);
  onset["attack_ms"] = both ? opt(render.onset->attack_ms - reference.onset->attack_ms, 1) : Value(nullptr);
  onset["peak_db"] = both ? opt(render.onset->peak_dbfs - reference.onset->peak_dbfs, 2) : Value(nullptr);

  Value decay = Value::object();
  decay["drop_20db_ms"] = opt(minus(render.decay.drop_20db_ms, reference.decay.drop_20db_ms), 0);
  decay["drop_40db_ms"] = opt(minus(render.decay.drop_40db_ms, reference.decay.drop_40db_ms), 0);
  decay["drop_60db_ms"] = opt(minus(render.decay.drop_60db_ms, reference.decay.drop_60db_ms), 0);
  decay["t60_ms"] = opt(minus(render.decay.t60_ms, reference.decay.t60_ms), 0);

  Value out = Value::object();
  out["key"] = note.key;
  out["start"] = note.start;
  out["partials"] = std::move(matched);
  out["missing_in_render"] = std::move(missing);
  out["extra_in_render"] = std::move(extra);
  out["fundamental_cents"] = opt(cents, 1);
  out["onset"] = std::move(onset);
  out["decay"] = std::move(decay);
  return out;
}

}  // namespace

Value Comparison::differences() const {
  const Analysis& mine = render.analysis;
  Value loudness = Value::object();
  loudness["integrated_lu"] = opt(minus(mine.integrated_lufs, reference.integrated_lufs), 2);
  loudness["sample_peak_db"] = opt(mine.sample_peak - reference.sample_peak, 2);
  loudness["true_peak_db"] = opt(mine.true_peak - reference.true_peak, 2);

  Value notes = Value::array();
  // Each entry pairs a note with its analysis. The key and start reported are taken from the
  // render's copy of the note.
  const std::size_t n = std::min(mine.notes.size(), reference.notes.size());
  for (std::size_t i = 0; i < n; ++i)
    notes.push_back(note_difference(mine.notes[i].first, mine.notes[i].second, reference.notes[i].second));

  Value out = Value::object();
  out["sign"] = "render minus reference";
  out["loudness"] = std::move(loudness);
  out["rms"] = level_difference(mine.level_series, reference.level_series);
  out["centroid"] = centroid_difference(mine.centroid_series, reference.centroid_series);
  out["notes"] = std::move(notes);
  return out;
}

std::expected<Comparison, std::string> compare_to_reference(const render::Definition& definition,
                                                            const phrase::Phrase& phrase,
                                                            const vorn_audio_assets::wav::Audio& reference,
                                                            const Options& options) {
  // The rate is the recording's whatever it is: the lab renders any rate it
  // is given, and only then do both sides share their frames.
  phrase::Phrase copy = phrase;
  // Set on a copy because the caller's phrase is const: a phrase asking for 48000 against a 44100
  // recording is rendered at 44100.
  copy.rate = reference.rate;
  auto rendered = render_phrase(definition, copy, options);
  if (!rendered) return std::unexpected(std::move(rendered.error()));
  Comparison out;
  // Reached only after a successful render, so a failed one costs no analysis. The copy differs
  // from the phrase in rate alone, so these are the very notes that were rendered.
  out.reference = analyze(reference, phrase.notes);
  out.render = std::move(rendered->report);
  out.audio = std::move(rendered->audio);
  return out;
}

}  // namespace vorn_instrument_lab
