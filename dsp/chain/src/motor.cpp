/*
 * Splits each channel with a low-pass, takes the upper band as the input minus the low one, and
 * scales the two bands by different depths of one oscillator. The per-bar switch picks the path in
 * process and idle: the normal one runs the filter, the other only moves rate, depth and phase.
 * Both use the same phase, so switching does not restart it.
 */
#include "dsp/chain/src/motor.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_dsp::chain::motor {

namespace {
constexpr double two_pi = 2.0 * std::numbers::pi;
}

Motor::Motor(std::span<const double> values, const vorn_base::ProcessSpec& spec)
    : sample_rate_(spec.rate), published_rate_(0.0), published_depth_(0.0), per_bar_(false) {
  VORN_INVARIANT(values.size() >= rows.size(), "a motor block is built from six values");
  for (std::size_t i = 0; i < count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  published_rate_ = values[rate];
  published_depth_ = values[depth];
  per_bar_ = values[per_bar_row] >= 0.5;
  coefficients();
}

// Rows below count glide to the new value, the per-bar row switches at 0.5, and higher indices are
// ignored.
void Motor::set(std::size_t param, double value) noexcept {
  if (param < count) smooth_[param].target = value;
  if (param == per_bar_row) per_bar_ = value >= 0.5;
}

void Motor::coefficients() noexcept {
  const double g = std::tan(std::numbers::pi * std::min(smooth_[crossover].current, 0.45 * sample_rate_) / sample_rate_);
  // A damping of the square root of two gives a Butterworth response, with no peak at the
  // crossover.
  svf_ = util::svf_coefficients(g, 1.4142135623730951);
}

double Motor::low(State& s, double x) const noexcept {
  return util::svf_step(svf_, s.ic1, s.ic2, x).low;
}

void Motor::tick() noexcept {
  // Only the crossover waits for the 16-frame step, since each change of it costs a tangent; the
  // other rows move every frame.
  if (countdown_ == 0) {
    smooth_[crossover].advance(16);
    coefficients();
    countdown_ = 16;
  }
  --countdown_;
  smooth_[rate].advance(1);
  smooth_[depth].advance(1);
  smooth_[upper].advance(1);
  smooth_[spread].advance(1);
  phase_ += smooth_[rate].current / sample_rate_;
  phase_ -= std::floor(phase_);
}

void Motor::process(float& left, float& right) noexcept {
  if (per_bar_) {
    smooth_[rate].advance(1);
    smooth_[depth].advance(1);
    phase_ += smooth_[rate].current / sample_rate_;
    phase_ -= std::floor(phase_);
    published_rate_ = smooth_[rate].current;
    published_depth_ = smooth_[depth].current;
    return;
  }
  tick();
  const double m[2] = {0.5 - 0.5 * std::cos(two_pi * phase_),
                       0.5 - 0.5 * std::cos(two_pi * (phase_ + 0.25 * smooth_[spread].current))};
  // With depth 0.5, upper 0.2 and m = 1, the low band is scaled by 0.5 and the upper band by 0.9.
  const double d = smooth_[depth].current;
  const double u = smooth_[upper].current;
  float* io[2] = {&left, &right};
  for (std::size_t ch = 0; ch < 2; ++ch) {
    const double x = *io[ch];
    const double lo = low(state_[ch], x);
    *io[ch] = static_cast<float>(lo * (1.0 - d * m[ch]) + (x - lo) * (1.0 - u * d * m[ch]));
  }
}

void Motor::idle() noexcept {
  if (per_bar_) {
    float l = 0.0f, r = 0.0f;
    process(l, r);
    return;
  }
  tick();
  for (State& s : state_)
    if (s.ic1 != 0.0 || s.ic2 != 0.0) low(s, 0.0);
}

void Motor::reset() noexcept {
  state_[0] = state_[1] = State{};
  // Makes the next normal-mode tick recompute the coefficients at once.
  countdown_ = 0;
}

bool Motor::rests() const noexcept {
  // The per-bar path leaves the filter unused, so its memory does not matter here.
  if (per_bar_) return true;
  for (const State& s : state_)
    if (!(std::fabs(s.ic1) < 1e-60) || !(std::fabs(s.ic2) < 1e-60)) return false;
  return true;
}

std::uint64_t Motor::tail_frames() const noexcept { return vorn_base::to_u64(std::floor(0.05 * sample_rate_)); }

std::optional<BarMotor> Motor::bar_motor() const noexcept {
  if (!per_bar_) return std::nullopt;
  return BarMotor{phase_, published_rate_, published_depth_};
}

}  // namespace vorn_dsp::chain::motor
