// The random walk of the modulation blocks: a level drawn from a PCG32
// stream of the block seed (util::Pcg32) every fixed number of frames,
// smoothed by two cascaded one-pole low-passes.
//
// Plain values, no allocation; each belongs to the block that owns it.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>

#include "base/src/saturate.h"
#include "dsp/chain/src/util.h"

namespace vorn_dsp::chain::walk {

struct Walk {
  util::Pcg32 random;
  double held = 0.0;
  double stage2 = 0.0;
  double stage1 = 0.0;
  double c = 0.0;
  std::uint32_t countdown = 0;
  std::uint32_t period = 1;

  // A walk redrawn every floor(period_frames) frames, smoothed at cutoff_hz.
  static Walk make(util::Pcg32 r, double cutoff_hz, double period_frames, double rate) noexcept {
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
