// The timing rules playback, live recording and the view share: the figures
// of one lane and where its steps sound once swung.
#pragma once

#include <cstdint>

#include "core/src/drum_machine/model.h"

namespace vorn_core::drum_machine {

// The SplitMix64 output function every probability roll hashes with.
std::uint64_t mix(std::uint64_t x) noexcept;

struct LaneTiming {
  double step = 0.25;  // F: beats per step
  std::uint8_t length = 16;
  double swing = 0.0;  // s = swing / 50 - 1

  static LaneTiming of(const Pattern& pattern, const Lane& lane) noexcept;
  // Where step index `index` sounds before nudge: odd steps delayed at rate 1,
  // each half beat warped piecewise linearly at other rates.
  double swung(double origin, std::int64_t index) const noexcept;
};

// How far from its step's place (its nominal beat, before swing and nudge) a
// hit can sound, in beats, for the lanes of the patterns `playback` plays:
// each lane's own step length and swing, with the widest nudge and a flam
// assumed. Infinite in song mode and where a lane's figures do not compare.
struct HitReach {
  double lead = 0;  // before the place
  double lag = 0;   // after it
};
HitReach hit_reach(const DrumMachine& drums, const Playback& playback) noexcept;

}  // namespace vorn_core::drum_machine
