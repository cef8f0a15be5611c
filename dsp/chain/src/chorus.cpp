/*
 * Two stereo effects run frame by frame: a modulated delay with filtered feedback, and a mid/side
 * width control that can take the low end out of the side signal. Setters only move smoothing
 * targets; the per-frame calls glide toward them, so a parameter change takes effect over the
 * following frames. In the chorus each output is high-passed, kept in last_, and fed back into its
 * own delay line on the next frame. When rests() holds, idle() can stand in for process(), keeping
 * glides and phases moving without touching the delay lines.
 */
#include "dsp/chain/src/chorus.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "dsp/chain/src/walk.h"

namespace vorn_dsp::chain::chorus {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

void need(std::span<const double> values, std::size_t n, const char* what) {
  VORN_INVARIANT(values.size() >= n, what);
}

// Keeps a phase, counted in cycles, within one cycle: 1.25 becomes 0.25.
double wrap(double x) noexcept { return x - std::floor(x); }

// A negative feedback would otherwise keep the smallest denormals circling
// through the loop for ever; below 1e-30 the line takes exact zeros.
float recirculate(float x, double feedback) noexcept {
  const double v = static_cast<double>(x) + feedback;
  return std::fabs(v) < 1e-30 ? 0.0f : static_cast<float>(v);
}

}  // namespace

// The comma expression checks the value count before the constructor body reads the values. Each
// line holds 43 ms, rounded down: 1896 frames at 44100 Hz.
Chorus::Chorus(std::span<const double> values, bool ensemble, const vorn_base::ProcessSpec& spec)
    : left_((need(values, count, "a chorus is built from five values"), vorn_base::to_usize(std::floor(0.043 * spec.rate)))),
      right_(vorn_base::to_usize(std::floor(0.043 * spec.rate))),
      rate_(spec.rate),
      ensemble_(ensemble) {
  for (std::size_t i = 0; i < count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  const biquad::Coefficients c =
      util::rbj(biquad::FilterType::Highpass, spec.rate, 180.0, 0.7071067811865476, 0.0);
  for (auto& h : hp_) h.coefficients = c;
}

void Chorus::set(std::size_t param, double value) noexcept {
  if (param < count) smooth_[param].target = value;
}

void Chorus::advance() noexcept {
  for (auto& p : smooth_) p.advance(1);
}

// Without ensemble, one tap sweeps between base and base + d frames; at spread 1 the right channel
// runs a quarter cycle ahead.
float Chorus::wet(const util::DelayLine& line, double base, double d, double p1, double p2,
                  bool right) const noexcept {
  const double s = smooth_[spread].current;
  if (!ensemble_) {
    const double shift = right ? s / 4.0 : 0.0;
    return line.read(base + (std::sin(two_pi * (p1 + shift)) + 1.0) * 0.5 * d);
  }
  const double main_shift = right ? s / 6.0 : 0.0;
  const double fast_shift = right ? 0.0 : s / 6.0;
  double sum = 0.0;
  for (int k = 0; k < 3; ++k) {
    const double third = k / 3.0;
    // Three taps sit a third of a cycle apart. The slow sweep adds 0 to d and the fast one 0 to
    // 0.2 d, so with d = 100 a tap reaches at most base + 120.
    const double at = base + (std::sin(two_pi * (p1 + third + main_shift)) + 1.0) * 0.5 * d +
                      (std::sin(two_pi * (p2 + third + fast_shift)) + 1.0) * 0.1 * d;
    sum += line.read(at);
  }
  return static_cast<float>(sum / 3.0);
}

// Channel 0 uses filters 0 and 1 in series, channel 1 uses 2 and 3.
float Chorus::filter(std::size_t channel, float x) noexcept {
  const auto a = static_cast<float>(hp_[2 * channel].process(x));
  const auto y = static_cast<float>(hp_[2 * channel + 1].process(a));
  last_[channel] = y;
  return y;
}

void Chorus::process(float& left, float& right) noexcept {
  advance();
  const double p1 = main_phase_;
  const double p2 = fast_phase_;
  main_phase_ = wrap(p1 + smooth_[rate].current / rate_);
  fast_phase_ = wrap(p2 + 6.1 / rate_);
  const double base = smooth_[delay].current / 1000.0 * rate_;
  const double d = smooth_[depth].current / 1000.0 * rate_;
  const double fb = smooth_[feedback].current;
  // The square root of 3 partly undoes wet()'s division by three, leaving each tap at 1/sqrt(3).
  const double gain = ensemble_ ? 1.7320508075688772 : 1.0;

  // Write before filter(), which overwrites last_: the feedback must be the previous frame's
  // output.
  left_.write(recirculate(left, fb * last_[0]));
  const float yl = filter(0, wet(left_, base, d, p1, p2, false));
  right_.write(recirculate(right, fb * last_[1]));
  const float yr = filter(1, wet(right_, base, d, p1, p2, true));
  left = static_cast<float>(gain * yl);
  right = static_cast<float>(gain * yr);
}

void Chorus::idle() noexcept {
  advance();
  main_phase_ = wrap(main_phase_ + smooth_[rate].current / rate_);
  fast_phase_ = wrap(fast_phase_ + 6.1 / rate_);
  for (std::size_t ch = 0; ch < 2; ++ch) {
    const biquad::Biquad& a = hp_[2 * ch];
    const biquad::Biquad& b = hp_[2 * ch + 1];
    // Filters already at exact zero are skipped; otherwise a zero input lets the leftover state
    // decay.
    if (a.x1 == 0.0 && a.x2 == 0.0 && a.y1 == 0.0 && a.y2 == 0.0 && b.x1 == 0.0 && b.x2 == 0.0 && b.y1 == 0.0 &&
        b.y2 == 0.0)
      continue;
    filter(ch, 0.0f);
  }
}

// Phases and parameter glides carry on from where they were.
void Chorus::reset() noexcept {
  left_.clear();
  right_.clear();
  for (auto& h : hp_) h.clear();
  last_[0] = last_[1] = 0.0;
}

// A nonzero last_ would still re-enter the line, so it counts as activity.
bool Chorus::rests() const noexcept {
  if (last_[0] != 0.0 || last_[1] != 0.0) return false;
  for (const auto& h : hp_)
    if (!h.faint()) return false;
  return left_.is_clear() && right_.is_clear();
}

Width::Width(std::span<const double> values, const vorn_base::ProcessSpec& spec)
    : rate_((need(values, rows.size(), "a width block is built from two values"), spec.rate)),
      width_(util::smooth(rows, values, width, spec.rate)),
      bass_mono_(util::smooth(rows, values, bass_mono, spec.rate)) {
  design();
}

void Width::design() noexcept {
  // The 1 Hz floor keeps the filter design valid when the setting is 0, where process() bypasses
  // the filters. The two Q values together form a fourth-order Butterworth high-pass.
  const double hz = std::max(bass_mono_.current, 1.0);
  hp_[0].coefficients = util::rbj(biquad::FilterType::Highpass, rate_, hz, 0.5412, 0.0);
  hp_[1].coefficients = util::rbj(biquad::FilterType::Highpass, rate_, hz, 1.3066, 0.0);
}

void Width::set(std::size_t param, double value) noexcept {
  if (param == width) width_.target = value;
  if (param == bass_mono) bass_mono_.target = value;
}

void Width::process(float& left, float& right) noexcept {
  if (countdown_ == 0) {
    if (bass_mono_.moving()) {
      // Advancing by 16 matches the 16-frame countdown, so the glide keeps its speed while
      // coefficients are recomputed less often.
      bass_mono_.advance(16);
      design();
    }
    countdown_ = 16;
  }
  --countdown_;
  width_.advance(1);
  float side = (left - right) * 0.5f;
  const float mid = (left + right) * 0.5f;
  if (bass_mono_.current >= 1.0)
    side = static_cast<float>(hp_[1].process(static_cast<float>(hp_[0].process(side))));
  const auto w = static_cast<float>(width_.current);
  // With left 1, right 0 and no bass filtering, mid and side are both 0.5: width 0 gives 0.5 and
  // 0.5, width 1 restores the input, width 2 gives 1.5 and -0.5.
  left = mid + w * side;
  right = mid - w * side;
}

void Width::reset() noexcept {
  hp_[0].clear();
  hp_[1].clear();
}

}  // namespace vorn_dsp::chain::chorus
