// The sample rates the engine and every voice pool accept. Pools size their
// state from the rate, so a rate outside these is refused before anything is
// allocated (one value must not exhaust memory).
#pragma once

namespace vorn_dsp {

inline constexpr double min_voice_rate = 8000.0;
inline constexpr double max_voice_rate = 384000.0;

// False for NaN and the infinities too.
inline constexpr bool usable_rate(double rate) noexcept {
  return rate >= min_voice_rate && rate <= max_voice_rate;
}

}  // namespace vorn_dsp
