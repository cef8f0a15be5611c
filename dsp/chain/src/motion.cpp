/*
 * Works at two speeds: a control step every 16 frames moves the smoothers, phases and walks and
 * sets a new tuning target, while every frame ramps the tuning and filters one sample per channel.
 * Frames with sound go through process and silent ones through idle; both call tick, so the
 * movement carries on through silence.
 */
#include "dsp/chain/src/motion.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_dsp::chain::motion {

namespace {
constexpr double pi = std::numbers::pi;
}

Motion::Motion(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec) : sample_rate_(spec.rate) {
  VORN_INVARIANT(values.size() >= count, "a motion block is built from seven values");
  for (std::size_t i = 0; i < count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  // The walks keep the tempo of the initial rate for the block's life.
  const double w = std::max(1.5 * values[rate], 0.01);
  // The walks step once per control, so their rate is the frame rate over 16: 3000 Hz at 48000.
  const double r = spec.rate * 0.0625;
  walk_[0] = walk::Walk::make(util::Pcg32::stream(seed, 23130), w, r / w, r);
  walk_[1] = walk::Walk::make(util::Pcg32::stream(seed, 42405), w, r / w, r);
  util::Pcg32 phases = util::Pcg32::stream(seed, 0);
  sweep_phase_ = phases.uniform();
  pan_phase_ = phases.uniform();
  // The tuning starts from the sweep alone, without the walk's share, so the first ramp does not
  // climb from zero.
  const double positions[2] = {sweep_phase_, sweep_phase_ - 0.5 * smooth_[spread].current};
  for (std::size_t c = 0; c < 2; ++c) {
    const double m = (1.0 - smooth_[drift].current) * std::sin(2.0 * pi * positions[c]);
    const double f = std::min(0.45 * sample_rate_, std::max(20.0, smooth_[frequency].current * std::exp2(smooth_[depth].current * m)));
    ch_[c].g = std::tan(pi * f / sample_rate_);
  }
}

void Motion::set(std::size_t param, double value) noexcept {
  if (param < count) smooth_[param].target = value;
}

// The blend moves the centre in octaves: 1800 Hz with depth 1 reaches 3600 at m = 1 and 900 at m =
// -1. The upper clamp stays below Nyquist, where the tangent taken of the result would blow up.
double Motion::cutoff(double position, double walk_value) const noexcept {
  const double dr = smooth_[drift].current;
  const double m = (1.0 - dr) * std::sin(2.0 * pi * position) + dr * walk_value;
  return std::min(0.45 * sample_rate_, std::max(20.0, smooth_[frequency].current * std::exp2(smooth_[depth].current * m)));
}

void Motion::control() noexcept {
  for (auto& p : smooth_) p.advance(16);
  const double rt = smooth_[rate].current;
  sweep_phase_ += 16.0 * rt / sample_rate_;
  sweep_phase_ -= std::floor(sweep_phase_);
  pan_phase_ += 16.0 * 0.61 * rt / sample_rate_;
  pan_phase_ -= std::floor(pan_phase_);
  const double walks[2] = {walk_[0].step(), walk_[1].step()};
  const double positions[2] = {sweep_phase_, sweep_phase_ - 0.5 * smooth_[spread].current};
  for (std::size_t c = 0; c < 2; ++c) {
    const double f = cutoff(positions[c], walks[c]);
    ch_[c].target_hz = f;
    // A sixteenth of the gap per frame brings g to its target after 16 frames.
    ch_[c].step = (std::tan(pi * f / sample_rate_) - ch_[c].g) * 0.0625;
  }
  // Equal-power pan around pi/4: the squared gains sum to 2, so both are 1 at the centre, and at
  // full pan they swing between about 1.31 and 0.54.
  const double theta = (pi / 4.0) * (1.0 + 0.5 * smooth_[pan].current * std::sin(2.0 * pi * pan_phase_));
  ch_[0].gain = 1.4142135623730951 * std::cos(theta);
  ch_[1].gain = 1.4142135623730951 * std::sin(theta);
}

void Motion::tick() noexcept {
  if (util::control_due(countdown_)) control();
}

double Motion::filter(Channel& c, double x, double k) const noexcept {
  return util::svf_step(util::svf_coefficients(c.g, k), c.s1, c.s2, x).low;
}

void Motion::process(float& left, float& right) noexcept {
  tick();
  const double k = 1.0 / smooth_[q].current;
  float* io[2] = {&left, &right};
  for (std::size_t c = 0; c < 2; ++c) {
    ch_[c].g += ch_[c].step;
    *io[c] = static_cast<float>(filter(ch_[c], *io[c], k) * ch_[c].gain);
  }
}

void Motion::idle() noexcept {
  tick();
  const double k = 1.0 / smooth_[q].current;
  for (Channel& c : ch_) {
    c.g += c.step;
    if (c.s1 != 0.0 || c.s2 != 0.0) filter(c, 0.0, k);
  }
}

void Motion::reset() noexcept {
  // Only the filter memory is cleared; phases, walks and smoothers run on.
  for (Channel& c : ch_) c.s1 = c.s2 = 0.0;
}

// The negated comparisons make a NaN state count as not at rest.
bool Motion::rests() const noexcept {
  for (const Channel& c : ch_)
    if (!(std::fabs(c.s1) < 1e-60) || !(std::fabs(c.s2) < 1e-60)) return false;
  return true;
}

std::uint64_t Motion::tail_frames() const noexcept { return vorn_base::to_u64(std::floor(0.5 * sample_rate_)); }

}  // namespace vorn_dsp::chain::motion
