/*
 * Holds each captured sample pair until a phase accumulator passes one, then captures and
 * quantises the next. With the sampler filter on, input first runs through two low-pass stages per
 * channel whose cut-off follows the hold rate. Parameters glide in steps of 16 frames.
 */
#include "dsp/chain/src/crush.h"

#include <algorithm>
#include <cmath>

#include "base/src/saturate.h"

namespace vorn_dsp::chain::crush {

biquad::Coefficients lowpass(double rate, double hold_rate, double q) {
  return util::rbj(biquad::FilterType::Lowpass, rate, std::min(0.45 * hold_rate, 0.45 * rate), q, 0.0);
}

Crush::Crush(std::span<const double> values, std::uint8_t filter, std::uint64_t seed, const vorn_base::ProcessSpec& spec)
    : rate_(spec.rate),
      hold_rate_(util::smooth(rows, values, hold_rate, spec.rate)),
      bits_(util::smooth(rows, values, bits, spec.rate)),
      jitter_(util::smooth(rows, values, jitter, spec.rate)),
      generator_(util::Pcg32::stream(seed, 0)),
      filter_(filter) {
  design();
}

void Crush::design() noexcept {
  // These two Q values in series form a fourth-order Butterworth low-pass.
  const biquad::Coefficients first = lowpass(rate_, hold_rate_.current, 0.5412);
  const biquad::Coefficients second = lowpass(rate_, hold_rate_.current, 1.3066);
  filters_[0].coefficients = first;
  filters_[1].coefficients = second;
  filters_[2].coefficients = first;
  filters_[3].coefficients = second;
}

void Crush::set(std::size_t index, double value) noexcept {
  switch (index) {
    case hold_rate: hold_rate_.target = value; break;
    case bits: bits_.target = value; break;
    case jitter: jitter_.target = value; break;
    default: break;
  }
}

void Crush::process(float& left, float& right) noexcept {
  if (countdown_ == 0) {
    if (hold_rate_.moving()) {
      hold_rate_.advance(16);
      if (filter_ == filter_sampler) design();
    }
    bits_.advance(16);
    jitter_.advance(16);
    countdown_ = 16;
  }
  --countdown_;

  double x[2] = {left, right};
  if (filter_ == filter_sampler) {
    for (std::size_t c = 0; c < 2; ++c) {
      const auto a = static_cast<float>(filters_[2 * c].process(x[c]));
      x[c] = static_cast<float>(filters_[2 * c + 1].process(a));
    }
  }

  // A hold rate of 12000 at 48000 Hz adds 0.25 per frame, so a new value is taken every fourth
  // frame when the period is 1.
  phase_ += hold_rate_.current / rate_ / period_;
  if (phase_ >= 1.0) {
    // Keeping the fraction carries the overshoot into the next hold, so the average rate does not
    // drift.
    phase_ -= std::floor(phase_);
    const double jitter = jitter_.current;
    if (jitter > 0.0) {
      const double u = generator_.uniform();
      // With jitter 0.5, u from 0 to 1 spreads the period from 0.75 to 1.25.
      period_ = (2.0 * u - 1.0) * (jitter * 0.5) + 1.0;
    } else {
      period_ = 1.0;
    }
    // Three bits give a step of 0.25, so an input of 0.3 is 1.2 steps and is held as 0.25.
    const double q = std::exp2(1.0 - bits_.current);
    for (std::size_t c = 0; c < 2; ++c) {
      const double steps = x[c] / q;
      // Rounds halves away from zero; adding a full 0.5 would lift the largest double below 0.5 up
      // to 1.
      const double rounded = std::trunc(steps + (steps < 0.0 ? -0.49999999999999994 : 0.49999999999999994));
      held_[c] = std::clamp(rounded * q, -1.0, 1.0);
    }
  }
  left = static_cast<float>(held_[0]);
  right = static_cast<float>(held_[1]);
}

void Crush::reset() noexcept {
  held_ = {0.0, 0.0};
  // A full phase makes the next frame capture at once instead of holding the zeros.
  phase_ = 1.0;
  for (auto& f : filters_) f.clear();
}

std::uint64_t Crush::tail_frames() const noexcept { return 512 + vorn_base::to_u64(rate_ / 1000.0); }

}  // namespace vorn_dsp::chain::crush
