// The looper's one door to the drum machine: its drum time, hits, recorded
// pad hits and edit reports turned into the looper's own records and host
// requests. Pure functions; nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/src/drum_machine/edit.h"
#include "core/src/drum_machine/model.h"
#include "core/src/looper/records.h"
#include "core/src/looper/state.h"

namespace vorn_core::looper::drum_adapter {

drum_machine::Playback playback(const DrumPlayback& p);

// How far a hit can sound from its step's place within the pattern, in
// beats, from the drum machine's ranges, so a change of range moves these
// too. A step is longest at the slowest lane rate; a flam and the earliest
// nudge move a hit earlier; the most swing (which moves a hit by at most its
// excess over straight times a rate-1 step), the latest nudge and the ratchets
// (less than a step) later. The slack covers rounding in the callers' sums.
namespace reach {
inline constexpr double longest_step = drum_machine::step_beats / drum_machine::min_lane_rate;
inline constexpr double nudge = drum_machine::max_nudge / drum_machine::nudge_steps * longest_step;
inline constexpr double swing = (drum_machine::max_swing / drum_machine::min_swing - 1.0) * drum_machine::step_beats;
inline constexpr double slack = 1e-6;
}  // namespace reach
inline constexpr double hit_lead = drum_machine::flam_lead + reach::nudge + reach::slack;
inline constexpr double hit_lag = reach::swing + reach::nudge + reach::longest_step + reach::slack;
// The same reach for the patterns `p` plays, from their lanes' own rates
// and swing: never more than `hit_lead` and `hit_lag`.
struct Reach {
  double lead = hit_lead;
  double lag = hit_lag;
};
Reach hit_reach(const drum_machine::DrumMachine& drums, const DrumPlayback& p) noexcept;

// Inline, as is `sent`: these run for every hit sent.
// Appends the request that plays `hit` at unwrapped `beat` and host time
// `when`, built in place.
inline void request(const drum_machine::Hit& hit, double beat, double when, std::vector<Effect::DrumHit>& out) {
  out.emplace_back(drum_machine::PadSound{{hit.level, hit.pan, hit.tune, hit.decay, hit.tone, hit.drive}, hit.sample,
                                          hit.choke},
                   std::size_t{hit.lane}, hit.velocity, when, beat, hit.note, hit.step);
}
inline SentHit sent(const drum_machine::Hit& hit, double when) {
  const std::uint64_t key = std::uint64_t{hit.lane} | std::uint64_t{hit.slot} << 8 | std::uint64_t{hit.step} << 24 |
                            std::uint64_t{hit.strike} << 32;
  return SentHit{when, key, hit.repeat};
}
bool same_step(const PadHit& recorded, const drum_machine::Hit& hit) noexcept;

// The voice a pad's MIDI note plays; none for the notes that are no pad.
std::optional<std::size_t> pad_voice(std::uint8_t note) noexcept;
// The recorded step as the looper keeps it, at the unwrapped beat the
// sequencer will play it.
PadHit recorded(const drum_machine::RecordedHit& r, double beat);
double step_beat(const drum_machine::RecordedHit& r) noexcept;
double step_index(const drum_machine::RecordedHit& r) noexcept;

// An edit's report: absent when nothing changed, else the slot it named, or
// -1 when it named none.
std::optional<double> report(const std::optional<drum_machine::Changed>& changed);

// 0 where the drum part sounds nowhere.
double sounding_end(const drum_machine::DrumMachine& d, double bar, double until) noexcept;

}  // namespace vorn_core::looper::drum_adapter
