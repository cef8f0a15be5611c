// The windowed sums both shapers' block forms take on AVX-512 (x86-64 builds
// without ThreadSanitizer only), kept in one place so that both keep the
// same contract.
#pragma once
#include <cstddef>

namespace vorn_dsp::waveshaper {

// out[i] = the sum of the window b + 1 + i on run t for i < n, b 64-byte
// aligned; a ragged end fills out up to the next multiple of eight from the
// doubles that follow.
void wide_sums_run(const double* b, std::size_t n, const double* t, float* out) noexcept;

}  // namespace vorn_dsp::waveshaper
