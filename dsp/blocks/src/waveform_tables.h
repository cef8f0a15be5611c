// The stored sine: the first quarter of a 16384-point cycle in single
// precision, entry n = sin(2π·n/16384) for n = 0 … 4096, with exactly 0 at 0
// and exactly 1 at 4096. Generated once (tools/gen_sine_quarter.py) so that
// sine levels never depend on the platform's math library.
#pragma once

#include <array>
#include <cstddef>

namespace vorn_dsp::waveform::tables {

inline constexpr std::size_t sine_cycle = 16384;
inline constexpr std::size_t sine_quarter_points = sine_cycle / 4 + 1;

extern const std::array<float, sine_quarter_points> sine_quarter;

}  // namespace vorn_dsp::waveform::tables
