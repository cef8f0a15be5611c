/*
 * Reads an echo from each channel's line, filters and saturates it, and writes it back with the
 * new input. sway() runs once per frame from both process() and idle(), so the glides, modulators
 * and 16-frame control clock keep time through silence. The output is the echo alone, without the
 * dry input.
 */
#include "dsp/chain/src/delay.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "dsp/chain/src/coefficients.h"

namespace vorn_dsp::chain::delay {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

std::size_t line_frames(double rate) noexcept { return vorn_base::to_usize(std::floor(2.16 * rate)); }

}  // namespace

Delay::Delay(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec)
    : left_(line_frames(spec.rate)),
      right_(line_frames(spec.rate)),
      rate_(spec.rate),
      walk_(walk::Walk::make(util::Pcg32::stream(seed, 31), 0.5, 2.0 * spec.rate, spec.rate)) {
  VORN_INVARIANT(values.size() >= count, "a delay block is built from seven values");
  for (std::size_t i = 0; i < count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  update_poles();
}

void Delay::set(std::size_t param, double value) noexcept {
  if (param < count) smooth_[param].target = value;
}

void Delay::update_poles() noexcept {
  const double t = coefficients::one_pole(smooth_[tone].current, rate_);
  const double l = coefficients::one_pole(smooth_[low_cut].current, rate_);
  for (Channel& c : ch_) {
    c.tone_pole = t;
    c.low_pole = l;
  }
}

void Delay::control() noexcept {
  const bool filters_moving = smooth_[tone].moving() || smooth_[low_cut].moving();
  // Starting at feedback leaves out time, which sway() glides per frame; this relies on time
  // coming before feedback in the table.
  for (std::size_t i = feedback; i < count; ++i) smooth_[i].advance(16);
  if (filters_moving) update_poles();
}

// Returns an offset in seconds. At wobble 1 the slow sine alone reaches about 0.00046 s, or 22
// frames at 48000 Hz.
double Delay::sway() noexcept {
  if (util::control_due(countdown_)) control();
  smooth_[time].advance(1);
  const double s1 = 0.7 * std::sin(two_pi * slow_phase_);
  walk::advance_phase(slow_phase_, 0.6 / rate_);
  const double w = walk_.step();
  const double s2 = std::sin(two_pi * fast_phase_);
  walk::advance_phase(fast_phase_, 6.5 / rate_);
  return smooth_[wobble].current * ((s1 + 0.6 * w) * 0.0006631455962162307 + s2 * 0.000014691225516174952);
}

float Delay::feed(Channel& ch, float y, float x) const noexcept {
  const double yd = y;
  // The first low-pass removes highs; subtracting a second low-pass of its result removes lows,
  // leaving a band.
  ch.tone_state = (ch.tone_state - yd) * ch.tone_pole + yd;
  ch.low_state = (ch.low_state - ch.tone_state) * ch.low_pole + ch.tone_state;
  double b = ch.tone_state - ch.low_state;
  const double dr = smooth_[drive].current;
  if (dr > 0.0) {
    // Dividing by k keeps quiet repeats at unit gain while loud ones are limited: drive 0.5 gives
    // k = 3 and a ceiling of 1/3.
    const double k = 4.0 * dr + 1.0;
    b = std::tanh(b * k) / k;
  }
  const double v = static_cast<double>(x) + smooth_[feedback].current * b;
  // Tiny values become exact zeros, so fading repeats end.
  return std::fabs(v) < 1e-30 ? 0.0f : static_cast<float>(v);
}

void Delay::process(float& left, float& right) noexcept {
  const double m = sway();
  const double t = smooth_[time].current;
  // The read comes first because feed() mixes the echo into what is written; the floor of 1 holds
  // when sway outweighs a short time.
  const float yl = left_.read(std::max((t + m) * rate_ - 1.0, 1.0));
  left_.write(feed(ch_[0], yl, left));
  // Spread 1 turns a 0.5 s delay into 0.535 s on the right.
  const float yr = right_.read(std::max((t * (1.0 + 0.07 * smooth_[spread].current) + m) * rate_ - 1.0, 1.0));
  right_.write(feed(ch_[1], yr, right));
  left = yl;
  right = yr;
}

void Delay::idle() noexcept {
  sway();
  for (Channel& c : ch_) {
    if (c.tone_state == 0.0 && c.low_state == 0.0) continue;
    // The same filter steps as feed() with a zero echo; the lines are not touched.
    c.tone_state = c.tone_state * c.tone_pole;
    c.low_state = (c.low_state - c.tone_state) * c.low_pole + c.tone_state;
  }
}

// Filter states survive, so rests() stays false until they have decayed.
void Delay::reset() noexcept {
  left_.clear();
  right_.clear();
}

bool Delay::rests() const noexcept {
  // The negated comparisons make a NaN state count as not at rest.
  for (const Channel& c : ch_)
    if (!(std::fabs(c.tone_state) < 1e-60) || !(std::fabs(c.low_state) < 1e-60)) return false;
  return left_.is_clear() && right_.is_clear();
}

std::uint64_t Delay::tail_frames() const noexcept {
  const double f = std::max(smooth_[feedback].target, 0.001);
  // Counts repeats until the level falls by 1e-6: feedback 0.5 needs about 19.9, so a 0.5 s delay
  // gives a tail near 10.7 s. The 1.07 covers the right channel at spread 1.
  const double n = std::min(400.0, std::max(1.0, -6.0 / std::log10(f)));
  return vorn_base::to_u64(std::floor((smooth_[time].target * 1.07 * n + 0.05) * rate_));
}

}  // namespace vorn_dsp::chain::delay
