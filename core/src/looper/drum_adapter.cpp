/*
 * Translates the looper's flat playback record into the drum machine's form, and its hits and edit
 * reports back into looper values, so that `Worker` and `State` code can plan, match and record
 * hits.
 */
#include "core/src/looper/drum_adapter.h"

#include <algorithm>
#include <cmath>

#include "core/src/drum_machine/kit.h"
#include "core/src/drum_machine/playback.h"

namespace vorn_core::looper::drum_adapter {

namespace dm = vorn_core::drum_machine;

dm::Playback playback(const DrumPlayback& p) {
  dm::Playback out;
  if (p.looping) out.cycle = dm::Playback::Cycle{p.start, p.end};
  out.passes = p.pass;
  if (p.switched) out.restart = p.origin;
  // Kind 2 means no pending switch. Kind 1 also carries `since`, because the outgoing pattern
  // itself began at an earlier switch.
  if (p.switch_kind != 2) {
    dm::Playback::Switch s;
    s.previous = p.old_pattern;
    s.at = p.switch_at;
    if (p.switch_kind == 1) s.since = p.old_origin;
    out.pending = s;
  }
  out.bar = p.bar;
  out.fill = p.fill;
  return out;
}

// Slack is added before the clamp, so the result stays within the constants `for_each_segment`
// tests first; a larger reach would be cut off by that test.
Reach hit_reach(const dm::DrumMachine& drums, const DrumPlayback& p) noexcept {
  const dm::HitReach r = dm::hit_reach(drums, playback(p));
  return {std::min(hit_lead, r.lead + reach::slack), std::min(hit_lag, r.lag + reach::slack)};
}

// Strike and repeat are ignored, so `admit_hit` also compares beats.
bool same_step(const PadHit& recorded, const dm::Hit& hit) noexcept {
  return recorded.lane == hit.lane && recorded.slot == hit.slot && recorded.step == hit.step;
}

std::optional<std::size_t> pad_voice(std::uint8_t note) noexcept { return dm::voice_for_pad(note); }

PadHit recorded(const dm::RecordedHit& r, double beat) { return PadHit{beat, r.lane, r.slot, r.step}; }
double step_beat(const dm::RecordedHit& r) noexcept { return r.at; }
double step_index(const dm::RecordedHit& r) noexcept { return r.step; }

std::optional<double> report(const std::optional<dm::Changed>& changed) {
  if (!changed) return std::nullopt;
  if (changed->slot) return static_cast<double>(*changed->slot);
  return -1.0;
}

double sounding_end(const dm::DrumMachine& d, double bar, double until) noexcept {
  return d.sounding_end(bar, until).value_or(0.0);
}

}  // namespace vorn_core::looper::drum_adapter
