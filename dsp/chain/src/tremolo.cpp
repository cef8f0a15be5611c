/*
 * Shapes an LFO phase and four gliding parameters into one gain per channel. On a control tick
 * process() glides the parameters, moves the phase, asks target() for the next gains and sets the
 * per-frame steps towards them; the other frames only add those steps. The mean square of the
 * waveform is cached with the shape it was computed for, and target() relies on that cache.
 */
#include "dsp/chain/src/tremolo.h"

#include <cmath>
#include <numbers>

#include "base/src/invariant.h"

namespace vorn_dsp::chain::tremolo {

double mean_square(double shape) noexcept {
  const double x = 4.0 * shape;
  // Shape 0 would divide 0 by 0 below; the limit is a plain sine, whose mean square is 0.5.
  if (x < 0.001) return 0.5;
  const double norm = std::tanh(x);
  double sum = 0.0;
  // Midpoint samples of a quarter cycle are enough, as the squared waveform repeats by symmetry.
  for (int j = 0; j < 64; ++j) {
    const double v = std::tanh(x * std::sin((j + 0.5) / 64.0 * std::numbers::pi / 2.0)) / norm;
    sum += v * v;
  }
  return sum / 64.0;
}

Tremolo::Tremolo(std::span<const double> values, const vorn_base::ProcessSpec& spec) : sample_rate_(spec.rate) {
  VORN_INVARIANT(values.size() >= count, "a tremolo is built from four values");
  for (std::size_t i = 0; i < count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  mean_square_ = mean_square(smooth_[shape].current);
  mean_square_shape_ = smooth_[shape].current;
  reset();
}

void Tremolo::set(std::size_t param, double value) noexcept {
  if (param < count) smooth_[param].target = value;
}

std::pair<double, double> Tremolo::target() const noexcept {
  const double a = 0.5 * smooth_[depth].current;
  const double x = 4.0 * smooth_[shape].current;
  const double s = std::sin(2.0 * std::numbers::pi * phase_);
  const double e = x < 0.001 ? s : std::tanh(x * s) / std::tanh(x);
  // The waveform averages zero, so the mean squared gain is (1 - a)^2 + a^2 * mean_square_. Depth
  // 1 on a sine gives 0.25 + 0.125 = 0.375, hence n = 1.633.
  const double n = 1.0 / std::sqrt(a * a * mean_square_ + (1.0 - a) * (1.0 - a));
  const double left = (1.0 - (e + 1.0) * a) * n;
  // Spread 0 repeats the left gain, 0.5 holds the right one steady and 1 puts it in opposition.
  const double right = (1.0 - (1.0 - (2.0 * smooth_[spread].current - 1.0) * e) * a) * n;
  return {left, right};
}

void Tremolo::process(float& left, float& right) noexcept {
  if (countdown_ != 0) {
    --countdown_;
  } else {
    for (auto& p : smooth_) p.advance(16);
    const util::Smooth& sh = smooth_[shape];
    // The 64-point sum is redone only after a shape change above 0.002, or once the glide lands.
    if (sh.current != mean_square_shape_ &&
        (std::fabs(sh.current - mean_square_shape_) > 0.002 || sh.current == sh.target)) {
      mean_square_ = mean_square(sh.current);
      mean_square_shape_ = sh.current;
    }
    phase_ += smooth_[rate].current * 16.0 / sample_rate_;
    if (phase_ >= 1.0) phase_ -= std::floor(phase_);
    const auto [l, r] = target();
    // Measured from the gain actually reached, so rounding does not build up across ramps.
    steps_[0] = (l - gains_[0]) * 0.0625;
    steps_[1] = (r - gains_[1]) * 0.0625;
    // This frame takes the first of the 16 steps.
    countdown_ = 15;
  }
  gains_[0] += steps_[0];
  gains_[1] += steps_[1];
  left = static_cast<float>(static_cast<double>(left) * gains_[0]);
  right = static_cast<float>(static_cast<double>(right) * gains_[1]);
}

void Tremolo::reset() noexcept {
  phase_ = 0.0;
  const auto [l, r] = target();
  gains_[0] = l;
  gains_[1] = r;
  steps_[0] = steps_[1] = 0.0;
  countdown_ = 0;
}

}  // namespace vorn_dsp::chain::tremolo
