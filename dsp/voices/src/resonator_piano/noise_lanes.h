// The knock's noise, drawn many values at a time.
//
// A knock's bands draw their noise from a xorshift32 stream in a fixed order,
// and a serial stream waits a whole step on each value. The step is linear
// over GF(2), so the state n draws ahead is a fixed bit matrix times today's:
// sixteen lanes start a stride apart, each moved there by a matrix computed at
// build time, and step side by side. The values and their order are exactly
// the serial stream's. Nothing allocates; any thread may call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn_dsp::resonator_piano {

inline constexpr std::size_t max_noise_draws = 512;

// The noise value of one xorshift32 state, in [-1, 1).
inline float noise_value(std::uint32_t x) noexcept {
  return static_cast<float>(x >> 8) * (1.0f / 8388608.0f) - 1.0f;
}

// The next rows × row (at most max_noise_draws) values of the stream at
// `state`, in order, as one serial step and noise_value each would give
// them: value i × row + b into out[i × stride + b]. `state` moves past them.
void draw_noise(std::uint32_t& state, std::size_t rows, std::size_t row, std::size_t stride, float* out) noexcept;

}  // namespace vorn_dsp::resonator_piano
