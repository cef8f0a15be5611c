// Complex fast Fourier transforms of power-of-two sizes.
//
// A Plan is made once, at preparation (it allocates its twiddle table), and is
// then immutable: any number of threads may run the same plan at once, each
// with its own data and scratch. Running a plan never allocates.
//
// Data is in split form: the real parts in one array, the imaginary parts in
// another, each of size() values. Transforms run in place, use a scratch array
// of scratch_size() floats and are not normalised: forward then inverse gives
// size() times the input. The forward transform is
//   X[k] = sum over j of x[j] * exp(-2*pi*i*j*k / n).
#pragma once

#include <cstddef>
#include <vector>

#include "dsp/blocks/src/error.h"

namespace vorn_dsp::fft {

// Largest transform a plan accepts (2^24 points).
inline constexpr std::size_t max_size = std::size_t{1} << 24;

class Plan {
 public:
  // InvalidParameter unless n is a power of two from 1 to max_size; Capacity
  // when the twiddle table cannot be allocated. With wide, the plan runs
  // sixteen-lane passes where the machine has them (AVX-512); either way the
  // output bits are the same.
  static Result<Plan> create(std::size_t n, bool wide = true);

  std::size_t size() const noexcept { return n_; }
  std::size_t scratch_size() const noexcept { return 2 * n_; }

  void forward(float* re, float* im, float* scratch) const noexcept;
  void inverse(float* re, float* im, float* scratch) const noexcept;

 private:
  Plan() = default;

  std::size_t n_ = 0;
  // Whether this machine runs the sixteen-lane passes (AVX-512).
  bool wide_ = false;
  // Per radix-4 level: the twiddles w^p, w^2p, w^3p (re, im), in groups of
  // sixteen butterflies.
  std::vector<float> twiddles_;
};

}  // namespace vorn_dsp::fft
