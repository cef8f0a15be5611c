// Coefficients more than one block derives the same way: the pole of a
// one-pole low-pass and the signs that mix an eight-line feedback network.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace vorn_dsp::chain::coefficients {

// The pole e^(-2 pi f / rate) of a one-pole low-pass at f Hz, f kept within
// 0.01 Hz and 0.49 of the rate.
inline double one_pole(double hz, double rate) noexcept {
  return std::exp(-2.0 * std::numbers::pi * std::clamp(hz, 0.01, 0.49 * rate) / rate);
}

// The 8 x 8 Sylvester-Hadamard signs, row i and column j: a lossless mix of
// eight lines into eight.
inline constexpr std::array<std::array<double, 8>, 8> hadamard_signs = [] {
  std::array<std::array<double, 8>, 8> h{};
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 8; ++j) h[i][j] = std::popcount(i & j) % 2 == 0 ? 1.0 : -1.0;
  return h;
}();

}  // namespace vorn_dsp::chain::coefficients
