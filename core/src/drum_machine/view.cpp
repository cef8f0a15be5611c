/*
 * Turns a beat and the playback state into what the drum page shows, then into JSON. view_at
 * builds the snapshot without changing the machine, to_value maps it to a JSON object and to_text
 * dumps that object. Whatever has nothing to show stays empty in the snapshot; in the JSON an
 * empty pattern or step becomes null, while an empty queued is left out.
 */
#include "core/src/drum_machine/view.h"

#include <algorithm>
#include <cmath>

#include "base/src/saturate.h"
#include "core/src/drum_machine/document.h"
#include "core/src/drum_machine/playback.h"

namespace vorn_core::drum_machine {
namespace json = vorn_base::json;

namespace {
// Beats come from floating-point sums and quotients, so one meant to sit on a boundary can land
// just below it. Leaning by this much counts it as past the boundary.
constexpr double eps = 1e-9;
}

DrumView DrumMachine::view_at(const Playback& playback, double beat) const {
  DrumView view;
  view.mode = mode;
  view.selected = selected;
  const std::vector<PatternRun> stretches = runs(playback, beat, beat + eps);
  // At a seam between two runs the later one wins: a beat within eps of a run's end no longer
  // belongs to it.
  const auto run = std::find_if(stretches.begin(), stretches.end(),
                                [&](const PatternRun& r) { return r.start - eps <= beat && beat < r.end - eps; });
  if (run != stretches.end()) {
    view.pattern = run->slot;
    const Pattern shown = pattern(run->slot);
    for (std::size_t i = 0; i < lane_count; ++i) {
      const LaneTiming timing = LaneTiming::of(shown, shown.lanes[i]);
      // Steps count from the run's origin, not its start. With a step of 0.25 and a length of 4, a
      // beat 1.5 past the origin gives q = 6 and shows step 2. Before the origin q is negative and
      // the lane stays empty.
      const std::int64_t q = vorn_base::to_i64(std::floor((beat - run->origin) / timing.step + eps));
      if (q >= 0) view.steps[i] = static_cast<std::uint8_t>(q % timing.length);
    }
  }
  if (playback.fill) {
    view.fill = true;
  } else if (fill_every) {
    const double b = playback.bar;
    double B = std::max(std::floor(beat / b + eps), 0.0);
    if (playback.cycle) {
      const double start_bar = std::max(std::floor(std::max(playback.cycle->start, 0.0) / b + eps), 0.0);
      // Bars keep counting across loop passes, so a fill can come round even if the loop is
      // shorter than fill_every. With 4-beat bars and a cycle from 8 to 16, start_bar is 2 and a
      // pass has 2 bars; beat 12 after 3 passes gives (3 - 2) + 2 * 3 = 7.
      const double bars_per_pass = std::max(std::ceil(playback.cycle->end / b - eps) - start_bar, 1.0);
      B = std::max(B - start_bar, 0.0) + bars_per_pass * static_cast<double>(playback.passes);
    }
    const std::uint64_t n = *fill_every;
    // The last bar of each group of n is the fill: with n = 4, bars 3, 7 and 11 counted from zero.
    view.fill = vorn_base::to_u64(B) % n == n - 1;
  }
  if (playback.pending && playback.pending->at > beat) view.queued = selected;
  return view;
}

json::Value to_value(const DrumView& view) {
  json::Value v = json::Value::object();
  v["mode"] = std::string(mode_text(view.mode));
  v["selected"] = static_cast<std::uint64_t>(view.selected);
  v["pattern"] = view.pattern ? json::Value(static_cast<std::uint64_t>(*view.pattern)) : json::Value(nullptr);
  json::Value steps = json::Value::array();
  for (const auto& s : view.steps) steps.push_back(s ? json::Value(static_cast<std::uint64_t>(*s)) : json::Value(nullptr));
  v["steps"] = std::move(steps);
  v["fill"] = view.fill;
  if (view.queued) v["queued"] = static_cast<std::uint64_t>(*view.queued);
  return v;
}

std::string to_text(const DrumView& view) { return json::dump(to_value(view)); }

}  // namespace vorn_core::drum_machine
