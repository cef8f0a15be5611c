/*
 * Sweeps one delay time and reads both channels at it. process takes the frame's delay from
 * advance, writes the input, then reads each line. Every sixteenth advance moves rate, depth and
 * phase and aims a straight ramp at the new delay; the frames between only add its step. idle runs
 * advance alone, so the sweep keeps time while nothing is written.
 */
#include "dsp/chain/src/scanner.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_dsp::chain::scanner {

namespace {

// A ring of the smallest power of two above ceil(3.05 ms) + 7 samples
// (DelayLine adds 12 samples of headroom itself).
std::size_t line_frames(double rate) noexcept {
  const double need = std::ceil(0.00305 * rate) - 4.0;
  return vorn_base::to_usize(std::max(need, 0.0));
}

const std::span<const double>& checked(const std::span<const double>& values) {
  VORN_INVARIANT(values.size() >= 2, "a scanner is built from two values");
  return values;
}

}  // namespace

Scanner::Scanner(std::span<const double> values, const vorn_base::ProcessSpec& spec)
    : left_(line_frames(spec.rate)),
      right_(line_frames(spec.rate)),
      sample_rate_(spec.rate),
      rate_(util::smooth(rows, checked(values), rate_row, spec.rate)),
      depth_target_(values[depth_row] * 0.001),
      depth_now_(values[depth_row] * 0.001),
      delay_((depth_now_ + 0.00005) * spec.rate) {}

void Scanner::set(std::size_t param, double value) noexcept {
  if (param == rate_row) rate_.target = value;
  if (param == depth_row) depth_target_ = value * 0.001;
}

double Scanner::delay_at(double phase, double depth) const noexcept {
  const double theta = 2.0 * std::numbers::pi * phase;
  // At phase 0.25 w is 1 + 1/9, so the delay is 2 * depth + 0.05 ms; at 0.75 the depth cancels and
  // 0.05 ms is left.
  const double w = std::sin(-3.0 * theta) / 9.0 + std::sin(theta);
  return ((0.9 * w + 1.0) * depth + 0.00005) * sample_rate_;
}

double Scanner::advance() noexcept {
  if (countdown_ != 0) {
    --countdown_;
  } else {
    rate_.advance(16);
    const double e = 0.008 / sample_rate_;
    // Depth moves by at most 0.008 samples a step, 0.016 at the sweep's peak, so over 16 frames it
    // shifts the delay by at most 0.001 sample a frame.
    depth_now_ += std::clamp(depth_target_ - depth_now_, -e, e);
    phase_ += rate_.current * 16.0 / sample_rate_;
    if (phase_ >= 1.0) phase_ -= std::floor(phase_);
    delay_step_ = (delay_at(phase_, depth_now_) - delay_) * 0.0625;
    countdown_ = 15;
  }
  delay_ += delay_step_;
  return delay_;
}

float Scanner::read(const util::DelayLine& line, double d) noexcept {
  if (d < 1.0) {
    const float a = line.at_age(0);
    const float b = line.at_age(1);
    return static_cast<float>(a + d * (b - a));
  }
  return line.read(d);
}

void Scanner::process(float& left, float& right) noexcept {
  const double d = advance();
  left_.write(left);
  right_.write(right);
  left = read(left_, d);
  right = read(right_, d);
}

void Scanner::reset() noexcept {
  left_.clear();
  right_.clear();
  // phase_ is kept while the depth jumps to its target; delay_ must follow, or the next ramp would
  // start from the old delay.
  depth_now_ = depth_target_;
  delay_ = delay_at(phase_, depth_now_);
  delay_step_ = 0.0;
  countdown_ = 0;
}

std::uint64_t Scanner::tail_frames() const noexcept {
  return std::max<std::uint64_t>(512, left_.len() - 4);
}

}  // namespace vorn_dsp::chain::scanner
