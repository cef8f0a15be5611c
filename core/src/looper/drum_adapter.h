// The looper's one door to the drum machine: its drum time, hits, recorded
// pad hits and edit reports turned into the looper's own records and host
// requests. Pure functions; nothing here keeps state.
#pragma once

#include <array>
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
// beats, with the drum machine's ranges: a flam (1/24) and a nudge (230/240
// of a step of at most half a beat) move it earlier; swing (up to 1/8), the
// nudge and the ratchets (less than a step) later. Rounded up.
inline constexpr double hit_lead = 0.53;
inline constexpr double hit_lag = 1.11;

// Inline, as are `sent` and `same_hit`: these run for every hit sent.
// Appends the request that plays `hit` at unwrapped `beat` and host time
// `when`, built in place.
inline void request(const drum_machine::Hit& hit, double beat, double when, std::vector<Effect::DrumHit>& out) {
  out.emplace_back(std::array<double, 9>{hit.sample ? 1.0 : 0.0, hit.sample ? static_cast<double>(*hit.sample) : 0.0,
                                         hit.level, hit.pan, hit.tune, hit.decay, hit.tone, hit.drive,
                                         static_cast<double>(hit.choke)},
                   std::size_t{hit.lane}, hit.velocity, when, beat, hit.note, hit.step);
}
inline SentHit sent(const drum_machine::Hit& hit, double when) {
  const std::uint64_t key = std::uint64_t{hit.lane} | std::uint64_t{hit.slot} << 8 | std::uint64_t{hit.step} << 24 |
                            std::uint64_t{hit.strike} << 32;
  return SentHit{when, key, hit.repeat};
}
// One hit of one step of one pass: the same lane, pattern, step, strike and
// pattern repeat.
inline bool same_hit(const SentHit& a, const SentHit& b) noexcept { return a.key == b.key && a.repeat == b.repeat; }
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
