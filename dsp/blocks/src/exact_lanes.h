// exp2 and log2 of single-precision floats eight at a time, with the very
// bits the C library's exp2f and log2f give. The library computes both in
// double precision from a small table and a short polynomial; the same steps
// lane by lane round the same way, and a lane outside the library's main
// path (exp2 of NaN or of |x| >= 128; log2 of zero, a negative, a subnormal,
// infinity or NaN) is handed to the library itself. The equality holds on
// every input of the main path, fused or not (checked over all of them when
// this was written, and pinned on a sweep by the tests).
#pragma once

#include <cstddef>

namespace vorn_dsp::exact {

inline constexpr std::size_t lanes = 8;

// out[k] = std::exp2(x[k]) for k < 8, bit for bit.
void exp2_lanes(const float* x, float* out) noexcept;
// out[k] = std::log2(x[k]) for k < 8, bit for bit.
void log2_lanes(const float* x, float* out) noexcept;

}  // namespace vorn_dsp::exact
