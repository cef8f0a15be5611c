// The input the per-frame block benchmarks share: 4096 frames of a 220 Hz
// sine at 48 kHz with a little seeded noise, the right channel a quieter copy.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

#include "base/src/frame.h"

namespace vorn_bench {

inline constexpr std::size_t block_input_frames = 4096;

inline const std::vector<vorn_base::Frame>& block_input() {
  static const std::vector<vorn_base::Frame> frames = [] {
    std::vector<vorn_base::Frame> f(block_input_frames);
    std::uint32_t noise = 1;
    for (std::size_t i = 0; i < f.size(); ++i) {
      noise = noise * 1664525u + 1013904223u;
      const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.02;
      const double s = 0.5 * std::sin(2.0 * std::numbers::pi * 220.0 * static_cast<double>(i) / 48000.0);
      f[i] = {static_cast<float>(s + n), static_cast<float>(0.8 * s - n)};
    }
    return f;
  }();
  return frames;
}

}  // namespace vorn_bench
