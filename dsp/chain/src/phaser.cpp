/*
 * Runs both channels frame by frame: process refreshes the control state when the countdown is
 * due, glides the feedback amount by one frame, then sends each channel through run. control moves
 * the other settings and the shared sweep phase in 16-frame jumps and leaves run a per-frame
 * coefficient step, so run needs no tangent. flush turns a decayed state into exact zeros, which
 * is what rests tests for.
 */
#include "dsp/chain/src/phaser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_dsp::chain::phaser {

namespace {

constexpr double pi = std::numbers::pi;

// Gives 0 at a quarter of the rate and nears -1 as hz falls. hz must stay below half the rate,
// where the tangent diverges; callers cap it at 0.45 of the rate.
double allpass(double hz, double rate) noexcept {
  const double t = std::tan(pi * hz / rate);
  return (t - 1.0) / (t + 1.0);
}

double limit(double r) noexcept {
  // At the clamp edge the fraction is 3 * 36 / 108 = 1, so the curve meets its ceiling without a
  // jump.
  const double c = std::clamp(r, -3.0, 3.0);
  return c * (c * c + 27.0) / (9.0 * c * c + 27.0);
}

}  // namespace

Phaser::Phaser(std::span<const double> values, std::size_t stages, const vorn_base::ProcessSpec& spec)
    : rate_(spec.rate), stages_(std::clamp<std::size_t>(stages, 2, 8)), fb_delay_(std::max(spec.rate * 2.0833333333333333e-05, 1.0)) {
  VORN_INVARIANT(values.size() >= count, "a phaser is built from five values");
  for (std::size_t i = 0; i < count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  target();
  // Starting on the target with a zero step avoids a glide up from coefficient 0.
  for (Channel& c : ch_) c.a = allpass(c.target_hz, rate_);
}

void Phaser::set(std::size_t param, double value) noexcept {
  if (param < count) smooth_[param].target = value;
}

double Phaser::frequency(double position) const noexcept {
  const double f = position - std::floor(position);
  // Phase 0 gives -1, 0.25 gives 0 and 0.5 gives 1; a depth of 2 thus sweeps from half the centre
  // to twice it.
  const double s = std::sin((1.0 - 4.0 * std::fabs(f - 0.5)) * pi / 2.0);
  return std::min(0.45 * rate_, std::max(10.0, smooth_[centre].current * std::exp2(0.5 * smooth_[depth].current * s)));
}

std::pair<double, double> Phaser::target() noexcept {
  ch_[0].target_hz = frequency(phase_);
  ch_[1].target_hz = frequency(phase_ - 0.5 * smooth_[spread].current);
  return {ch_[0].target_hz, ch_[1].target_hz};
}

void Phaser::flush(Channel& c) noexcept {
  double largest = 0.0;
  auto see = [&largest](double v) {
    if (std::fabs(v) > largest) largest = std::fabs(v);  // NaN never compares greater
  };
  for (std::size_t i = 0; i < 8; ++i) {
    see(c.in[i]);
    see(c.out[i]);
  }
  see(c.last);
  // With a one-frame delay run reads last instead of the ring, so older ring values need not hold
  // up the clearing.
  if (fb_delay_ != 1.0)
    for (double v : c.ring) see(v);
  if (largest < 1e-6) {
    for (std::size_t i = 0; i < 8; ++i) c.in[i] = c.out[i] = 0.0;
    c.last = 0.0;
    for (double& v : c.ring) v = 0.0;
  }
}

void Phaser::control() noexcept {
  smooth_[rate].advance(16);
  smooth_[depth].advance(16);
  smooth_[centre].advance(16);
  smooth_[spread].advance(16);
  phase_ += 16.0 * smooth_[rate].current / rate_;
  if (phase_ >= 1.0) phase_ -= std::floor(phase_);
  target();
  for (Channel& c : ch_) {
    // One sixteenth of the gap per frame lands on the target as the next control step falls due.
    c.step = (allpass(c.target_hz, rate_) - c.a) * 0.0625;
    if (c.silent) flush(c);
    // run withdraws this on any nonzero input, so flush waits for a whole interval of silence.
    c.silent = true;
  }
}

float Phaser::run(Channel& c, float x) noexcept {
  c.a += c.step;
  if (x != 0.0f) c.silent = false;
  double r = c.last;
  if (fb_delay_ != 1.0) {
    const double i = std::floor(fb_delay_);
    const double frac = fb_delay_ - i;
    const std::size_t k = vorn_base::to_usize(i);
    // The slot at ring_pos_ is written only after these reads, and the mask wraps the unsigned
    // subtraction. At 96 kHz the delay is 2, so k = 2 and frac = 0.
    const double hi = c.ring[(ring_pos_ - k) & 15];
    const double hj = c.ring[(ring_pos_ - k - 1) & 15];
    r = hi + frac * (hj - hi);
  }
  double u = static_cast<double>(x) + smooth_[feedback].current * limit(r);
  for (std::size_t s = 0; s < stages_; ++s) {
    const double y = c.a * (u - c.out[s]) + c.in[s];
    c.in[s] = u;
    c.out[s] = y;
    u = y;
  }
  c.last = u;
  c.ring[ring_pos_] = u;
  return static_cast<float>(0.5 * (static_cast<double>(x) + u));
}

void Phaser::process(float& left, float& right) noexcept {
  if (util::control_due(countdown_)) control();
  smooth_[feedback].advance(1);
  left = run(ch_[0], left);
  right = run(ch_[1], right);
  // Both channels share this position, so it moves only once both have run.
  ring_pos_ = (ring_pos_ + 1) & 15;
}

// Clears the audio state only; the sweep phase, coefficients and glides carry on.
void Phaser::reset() noexcept {
  for (Channel& c : ch_) {
    for (std::size_t i = 0; i < 8; ++i) c.in[i] = c.out[i] = 0.0;
    c.last = 0.0;
    for (double& v : c.ring) v = 0.0;
  }
}

bool Phaser::rests() const noexcept {
  for (const Channel& c : ch_) {
    for (std::size_t i = 0; i < 8; ++i)
      if (c.in[i] != 0.0 || c.out[i] != 0.0) return false;
    if (c.last != 0.0) return false;
    for (double v : c.ring)
      if (v != 0.0) return false;
  }
  return true;
}

std::uint64_t Phaser::tail_frames() const noexcept {
  const util::Smooth& ce = smooth_[centre];
  const util::Smooth& de = smooth_[depth];
  const double a = std::min(0.45 * rate_, std::max(10.0, ce.target * std::exp2(-0.5 * std::max(de.current, de.target))));
  const double b = std::min(0.45 * rate_, std::max(10.0, ce.current * std::exp2(-0.5 * de.current)));
  // The lowest break frequency rings longest, so the tail covers both the present sweep and the
  // one being glided to.
  const double f_low = std::min(a, b);
  const double v = std::min(std::fabs(allpass(f_low, rate_)), 0.999999);
  const double g = std::max(std::fabs(smooth_[feedback].current), std::fabs(smooth_[feedback].target));
  double term = 0.0;
  // One trip round the loop takes about (1 + v) / (1 - v) frames per stage at low frequencies, and
  // -6 / log10(g) trips bring the feedback down to 1e-6: six trips for g = 0.1.
  if (g >= 0.001) term = static_cast<double>(stages_) * (1.0 + v) / (1.0 - v) * -6.0 / std::log10(g);
  return vorn_base::sat_add(vorn_base::to_u64(std::floor(-13.815510557964274 / std::log(v) + term)), 32);
}

}  // namespace vorn_dsp::chain::phaser
