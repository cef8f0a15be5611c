/*
 * Records a live strike into a pattern, or erases the step it falls on. The strike's beat picks
 * the pattern run playing then, the lane's timing maps that beat to a step index counted from the
 * run's origin, and what rounding leaves over is stored as the step's nudge. Playback places hits
 * with the same swing and nudge arithmetic, so a recorded step sounds where the returned hit says.
 */
#include <algorithm>
#include <cmath>

#include "base/src/saturate.h"
#include "core/src/drum_machine/playback.h"

namespace vorn_core::drum_machine {
namespace {

constexpr double eps = 1e-9;

// The step index whose swung position lies nearest x; ties go to the lower.
std::int64_t step_nearest(const LaneTiming& timing, double origin, double x) noexcept {
  // Rounds on the unswung grid first, then compares the swung places of that index and its
  // neighbours, since swing can make a neighbour the nearer one.
  const std::int64_t c = vorn_base::to_i64(std::round((x - origin) / timing.step));
  if (c < 0) return 0;
  std::int64_t best = std::max<std::int64_t>(c - 1, 0);
  double best_distance = std::fabs(timing.swung(origin, best) - x);
  for (std::int64_t i = best + 1; i <= c + 1; ++i) {
    const double d = std::fabs(timing.swung(origin, i) - x);
    if (best_distance - d > eps) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

std::optional<RecordedHit> DrumMachine::record_hit(std::size_t lane, Quantize quantize, bool erase,
                                                   const Playback& playback, double at, double velocity,
                                                   double strength) {
  if (lane >= lane_count || !std::isfinite(at)) return std::nullopt;
  const std::vector<PatternRun> stretches = runs(playback, at, at + eps);
  // Both bounds shift by eps, as in playback, so a strike a rounding error before a switch belongs
  // to the run that starts there.
  const auto run = std::find_if(stretches.begin(), stretches.end(),
                                [&](const PatternRun& r) { return r.start - eps <= at && at < r.end - eps; });
  if (run == stretches.end()) return std::nullopt;
  const double origin = run->origin;
  const std::uint16_t slot = run->slot;
  const Pattern shown = pattern(slot);
  const LaneTiming timing = LaneTiming::of(shown, shown.lanes[lane]);
  const double F = timing.step;

  const std::int64_t X = step_nearest(timing, origin, at);
  double target = at;
  switch (quantize) {
    case Quantize::Off:
      strength = 0.0;
      break;
    case Quantize::Sixteenth:
      target = timing.swung(origin, X);
      break;
    // Candidates are the swung step and the midpoints to its neighbours. Unswung with F = 0.25 and
    // origin 0, a strike at 1.1 has g = 1.0, p = 1.125 and r = 0.875, so it goes to 1.125.
    case Quantize::ThirtySecond: {
      const double g = timing.swung(origin, X);
      const double p = (g + timing.swung(origin, X + 1)) / 2.0;
      const double r = X == 0 ? g : (timing.swung(origin, X - 1) + g) / 2.0;
      target = g;
      if (std::fabs(p - at) < std::fabs(target - at)) target = p;
      if (std::fabs(r - at) < std::fabs(target - at)) target = r;
      break;
    }
    case Quantize::Triplet: {
      const double g = 2.0 * F / 3.0;
      target = origin + std::round((at - origin) / g) * g;
      break;
    }
  }
  if (quantize != Quantize::Off) strength = std::isfinite(strength) ? std::clamp(strength, 0.0, 1.0) : 1.0;
  const double final_at = std::max(at + (target - at) * strength, origin);
  // Searched again because quantizing may have moved the strike nearer to another step than X.
  const std::int64_t Z = step_nearest(timing, origin, final_at);
  const auto pos = static_cast<std::uint8_t>(Z % timing.length);
  const double t0 = timing.swung(origin, Z);
  if (slot >= slot_count) return std::nullopt;
  Lane& target_lane = pattern_mut(slot).lanes[lane];
  const auto nudge =
      static_cast<std::int16_t>(std::clamp<std::int64_t>(vorn_base::to_i64(std::round((final_at - t0) / F * nudge_steps)),
                                                         -max_nudge, max_nudge));
  if (erase) {
    if (!target_lane.remove(pos)) return std::nullopt;
    tidy();
  } else {
    const double v = std::isfinite(velocity) ? std::clamp(velocity, 0.0, 1.0) : 0.8;
    // An existing step keeps its other settings, such as locks and condition.
    if (Step* existing = target_lane.step_mut(pos)) {
      existing->velocity = v;
      existing->nudge = nudge;
    } else {
      Step s;
      s.at = pos;
      s.velocity = v;
      s.nudge = nudge;
      target_lane.put(s);
    }
  }
  return RecordedHit{static_cast<std::uint8_t>(lane), t0 + nudge / nudge_steps * F, slot, pos};
}

}  // namespace vorn_core::drum_machine
