// The windowed sums both shapers' block forms take on AVX-512, or on AVX2
// with FMA (x86-64 builds without ThreadSanitizer only), kept in one place so
// that both keep the same contract.
#pragma once
#include <cstddef>

namespace vorn_dsp::waveshaper {

// Whether this machine runs wide_sums_run: false on other builds.
bool wide_sums_supported() noexcept;

// out[i] = the sum of the window b + 1 + i on run t for i < n, b 64-byte
// aligned; a ragged end fills out up to the next multiple of eight from the
// doubles that follow. Only where wide_sums_supported().
void wide_sums_run(const double* b, std::size_t n, const double* t, float* out) noexcept;
// The same in four-lane vectors, the form AVX2 machines take; for tests on
// machines that take the other. Only where the CPU has AVX2 and FMA.
void wide_sums_run_avx2(const double* b, std::size_t n, const double* t, float* out) noexcept;

}  // namespace vorn_dsp::waveshaper
