// exp2 and log2 of single-precision floats four at a time in vector lanes,
// with the very bits the C library's exp2f and log2f give. The library
// computes both in double precision from a small table and a short
// polynomial; the same steps lane by lane round the same way, and a lane
// outside the library's main path (exp2 of NaN or of |x| >= 128; log2 of
// zero, a negative, a subnormal, infinity or NaN) is handed to the library
// itself. The equality holds on every float, fused or not (checked over all
// 2^32 of them against glibc 2.36's; the tests pin a sweep of the range and
// every float of spans covering each table, so a library whose steps differ
// fails them rather than moving a render).
#pragma once

#include <cstddef>

namespace vorn_dsp::exact {

// out[k] = std::exp2(x[k]) for k < n, bit for bit.
void exp2_lanes(const float* x, float* out, std::size_t n) noexcept;
// out[k] = std::log2(x[k]) for k < n, bit for bit.
void log2_lanes(const float* x, float* out, std::size_t n) noexcept;

}  // namespace vorn_dsp::exact
