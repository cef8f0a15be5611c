// The seeded random sources of the modulation blocks: a PCG32 (XSH-RR)
// generator started from a block seed and a per-use constant, and the random
// walk built on it (a level redrawn every fixed number of frames, smoothed by
// two cascaded one-pole low-passes).
//
// Plain values, no allocation; each belongs to the block that owns it.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

#include "base/src/saturate.h"

namespace vorn_dsp::chain::walk {

struct Random {
  std::uint64_t state = 0;

  // Generator k of a block seed.
  static constexpr Random from(std::uint64_t seed, std::uint64_t k) noexcept {
    return Random{((seed ^ k) * 11400714819323198485ull) ^ 9600629759793949339ull};
  }

  // Steps first, then outputs from the new state.
  constexpr std::uint32_t next() noexcept {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const auto x = static_cast<std::uint32_t>(((state >> 45) ^ (state >> 27)) & 0xffffffffull);
    const auto rot = static_cast<std::uint32_t>(state >> 59);
    return (x >> rot) | (x << ((32u - rot) & 31u));
  }
  constexpr double uniform() noexcept { return static_cast<double>(next()) * 0x1p-32; }
  constexpr double bipolar() noexcept { return 2.0 * uniform() - 1.0; }
};

struct Walk {
  Random random;
  double held = 0.0;
  double stage2 = 0.0;
  double stage1 = 0.0;
  double c = 0.0;
  std::uint32_t countdown = 0;
  std::uint32_t period = 1;

  // A walk redrawn every floor(period_frames) frames, smoothed at cutoff_hz.
  static Walk make(Random r, double cutoff_hz, double period_frames, double rate) noexcept {
    Walk w;
    w.random = r;
    w.c = 1.0 - std::exp(-2.0 * std::numbers::pi * cutoff_hz / rate);
    const std::uint32_t p = vorn_base::to_u32(std::floor(period_frames));
    w.period = p <= 1 ? 1 : p;
    return w;
  }

  double step() noexcept {
    if (countdown == 0) {
      held = random.bipolar();
      countdown = period;
    }
    --countdown;
    stage1 += (held - stage1) * c;
    stage2 += (stage1 - stage2) * c;
    return stage2;
  }
};

// Adds `step` to a phase in [0, 1) and wraps it once.
inline void advance_phase(double& phase, double step) noexcept {
  phase += step;
  if (phase >= 1.0) phase -= 1.0;
}

}  // namespace vorn_dsp::chain::walk
