// Two biquad sections side by side, one per lane of a pair of doubles (a
// stereo pair): each lane does `Biquad::process`'s operations in its order,
// so the bits are each section's own.
#pragma once

#include <array>
#include <cstddef>

#include "dsp/blocks/src/biquad.h"

namespace vorn_dsp::biquad {

struct BiquadPair {
  using Lanes = double __attribute__((vector_size(16)));
  Lanes b0, b1, b2, a1, a2, x1, x2, y1, y2;

  explicit BiquadPair(const std::array<Biquad, 2>& s) noexcept
      : b0{s[0].coefficients.b0, s[1].coefficients.b0},
        b1{s[0].coefficients.b1, s[1].coefficients.b1},
        b2{s[0].coefficients.b2, s[1].coefficients.b2},
        a1{s[0].coefficients.a1, s[1].coefficients.a1},
        a2{s[0].coefficients.a2, s[1].coefficients.a2},
        x1{s[0].x1, s[1].x1},
        x2{s[0].x2, s[1].x2},
        y1{s[0].y1, s[1].y1},
        y2{s[0].y2, s[1].y2} {}

  Lanes process(const Lanes& x) noexcept {
    const Lanes y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }

  // The sections' states back, their coefficients untouched.
  void store(std::array<Biquad, 2>& s) const noexcept {
    for (std::size_t c = 0; c < 2; ++c) {
      s[c].x1 = x1[c];
      s[c].x2 = x2[c];
      s[c].y1 = y1[c];
      s[c].y2 = y2[c];
    }
  }
};

}  // namespace vorn_dsp::biquad
