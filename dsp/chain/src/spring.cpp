/*
 * Runs the tank frame by frame, asleep until a non-zero input comes. The constructor solves the
 * all-pass coefficient first, since line lengths, loop times and feedback gains rest on it.
 * process writes the clipped input plus each loop's feedback into that loop's line, sends the
 * delayed sample through the all-passes and the low-pass, and keeps the result as feedback for the
 * next frame. control glides the rows and calls regain or retone while decay or tone moves.
 */
#include "dsp/chain/src/spring.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_dsp::chain::spring {

namespace {

// Kept in rising order: sleep_after and tail_frames take delays_[2] as the longest.
constexpr std::array<double, 3> loop_seconds{0.037, 0.0435, 0.051};

std::size_t nearest(double x) noexcept { return vorn_base::to_usize(std::round(x)); }

float through(biquad::Biquad& b, float x) noexcept { return static_cast<float>(b.process(x)); }

}  // namespace

// The result is in frames. With v above zero low frequencies come out first, and the delay rises
// up to rate / (2 * stretch_).
double Spring::group_delay(double v, double hz) const noexcept {
  const double g = static_cast<double>(stretch_);
  return 96.0 * g * (1.0 - v * v) / (1.0 + 2.0 * v * std::cos(2.0 * std::numbers::pi * hz * g / rate_) + v * v);
}

double Spring::lowpass_gain(double hz) const noexcept {
  const double z = damping_pole_;
  return (1.0 - z) / std::sqrt(z * z + 1.0 - 2.0 * z * std::cos(2.0 * std::numbers::pi * hz / rate_));
}

// Loses 60 dB in decay seconds at 1 kHz, where the low-pass loss is divided out: a 0.037 s loop
// and a 2 s decay give 0.88 before that division. The 0.999 cap keeps the loop from growing.
double Spring::loop_gain(std::size_t i, double decay) const noexcept {
  return std::min(std::pow(10.0, -3.0 * loop_times_[i] / decay) / lowpass_gain(1000.0), 0.999);
}

Spring::Spring(std::span<const double> values, std::uint8_t springs, const vorn_base::ProcessSpec& spec)
    : lines_{util::DelayLine(0), util::DelayLine(0), util::DelayLine(0)}, rate_(spec.rate) {
  VORN_INVARIANT(values.size() >= Count, "a spring tank is built from four values");
  springs_ = springs >= 3 ? 3 : 2;
  // 48 kHz gives round(5.33) = 5, so the all-pass delay peaks at 48000 / 10 = 4800 Hz, above the
  // 4.5 kHz band limit.
  stretch_ = std::max<std::size_t>(1, nearest(spec.rate / 9000.0));

  // The coefficient that puts 5 ms between the arrival of 3 kHz and 500 Hz.
  double lo = 0.05;
  double hi = 0.4;
  for (int step = 0; step < 50; ++step) {
    const double m = (lo + hi) / 2.0;
    if ((group_delay(m, 3000.0) - group_delay(m, 500.0)) / spec.rate > 0.005)
      hi = m;
    else
      lo = m;
  }
  dispersion_ = (lo + hi) / 2.0;
  const double w = group_delay(dispersion_, 1000.0);
  for (std::size_t i = 0; i < 3; ++i) {
    // The line supplies what the all-passes' delay at 1 kHz and their 96 pipeline frames leave of
    // the loop time, about 1776 frames in all for the first spring at 48 kHz.
    delays_[i] = std::max<std::size_t>(1, nearest(loop_seconds[i] * spec.rate - w - 96.0));
    loop_times_[i] = (w + static_cast<double>(delays_[i]) + 96.0) / spec.rate;
  }
  // Lines of the smallest power of two above D + 4 samples.
  lines_ = {util::DelayLine(delays_[0] + 5 >= 12 ? delays_[0] + 5 - 12 : 0),
            util::DelayLine(delays_[1] + 5 >= 12 ? delays_[1] + 5 - 12 : 0),
            util::DelayLine(delays_[2] + 5 >= 12 ? delays_[2] + 5 - 12 : 0)};
  stage_inputs_.assign(3 * stages * stretch_, 0.0);
  stage_outputs_.assign(3 * stages * stretch_, 0.0);

  for (std::size_t i = 0; i < Count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);

  using biquad::FilterType;
  const double low = std::min(0.45 * spec.rate, 100.0);
  const double high = std::min(0.45 * spec.rate, 4500.0);
  band_[0].coefficients = util::rbj(FilterType::Highpass, spec.rate, low, 0.5412, 0.0);
  band_[1].coefficients = util::rbj(FilterType::Highpass, spec.rate, low, 1.3066, 0.0);
  band_[2].coefficients = util::rbj(FilterType::Lowpass, spec.rate, high, 0.5412, 0.0);
  band_[3].coefficients = util::rbj(FilterType::Lowpass, spec.rate, high, 1.3066, 0.0);
  retone();
  // Must be set before regain, which divides by this pole's gain.
  damping_pole_ = std::exp(-2.0 * std::numbers::pi * std::min(0.45 * spec.rate, 9000.0) / spec.rate);
  regain();
}

void Spring::set(std::size_t param, double value) noexcept {
  if (param < Count) smooth_[param].target = value;
}

void Spring::regain() noexcept {
  for (std::size_t i = 0; i < 3; ++i) feedback_gains_[i] = loop_gain(i, smooth_[Decay].current);
}

void Spring::retone() noexcept {
  const double hz = std::min(smooth_[Tone].current, 0.45 * rate_);
  const auto first = util::rbj(biquad::FilterType::Lowpass, rate_, hz, 0.5412, 0.0);
  const auto second = util::rbj(biquad::FilterType::Lowpass, rate_, hz, 1.3066, 0.0);
  tone_[0].coefficients = tone_[2].coefficients = first;
  tone_[1].coefficients = tone_[3].coefficients = second;
}

void Spring::control() noexcept {
  if (smooth_[Decay].moving()) {
    smooth_[Decay].advance(16);
    regain();
  }
  if (smooth_[Tone].moving()) {
    smooth_[Tone].advance(16);
    retone();
  }
  smooth_[DriveDb].advance(16);
  smooth_[Width].advance(16);
}

void Spring::clear() noexcept {
  for (auto& l : lines_) l.clear();
  std::fill(stage_inputs_.begin(), stage_inputs_.end(), 0.0);
  std::fill(stage_outputs_.begin(), stage_outputs_.end(), 0.0);
  for (auto& p : pipelines_) p.fill(0.0);
  loop_filters_ = {};
  feedback_ = {};
  for (auto& b : band_) b.clear();
  for (auto& b : tone_) b.clear();
}

void Spring::reset() noexcept {
  clear();
  asleep_ = true;
  silent_frames_ = 0;
}

// Longer than one trip round the loop: with a coefficient of at most 0.4 the all-passes delay by
// at most 96 * 1.4 / 0.6 = 224 frames per stretch, plus 96 of pipeline. A pulse still travelling
// thus reaches a line's input before the count runs out.
std::uint64_t Spring::sleep_after() const noexcept { return delays_[2] + 480 * stretch_ + 160; }

void Spring::process(float& left, float& right) noexcept {
  // Runs even while asleep, so the rows go on gliding through silence.
  if (util::control_due(countdown_)) control();

  const bool silent = left == 0.0f && right == 0.0f;
  if (asleep_) {
    if (silent) {
      left = right = 0.0f;
      return;
    }
    asleep_ = false;
    silent_frames_ = 0;
  }

  float x = (left + right) * 0.5f;
  for (auto& b : band_) x = through(b, x);

  const double db = smooth_[DriveDb].current;
  // The key starts as all ones, the bits of a NaN, so the first awake frame computes the gain
  // before the division below.
  if (std::bit_cast<std::uint64_t>(db) != drive_key_) {
    drive_key_ = std::bit_cast<std::uint64_t>(db);
    drive_gain_ = std::pow(10.0, db / 20.0);
  }
  // Quiet input passes at unity and loud input levels off at 1 / drive_gain_: 20 dB gives a
  // ceiling of 0.1.
  const double e = std::tanh(static_cast<double>(x) * drive_gain_) / drive_gain_;

  std::array<double, 3> tap{};
  double peak = 0.0;
  for (std::size_t i = 0; i < springs_; ++i) {
    const double u = feedback_gains_[i] * feedback_[i] + e;
    lines_[i].write(static_cast<float>(u));
    tap[i] = lines_[i].at_age(delays_[i] - 1);
    peak = std::max(peak, std::abs(u));
  }
  const bool quiet = peak < 1e-7;

  std::array<double, 3> out{};
  const double v = dispersion_;
  for (std::size_t i = 0; i < springs_; ++i) {
    double* in_state = stage_inputs_.data() + (i * stretch_ + phase_) * stages;
    double* out_state = stage_outputs_.data() + (i * stretch_ + phase_) * stages;
    std::array<double, stages>& pipe = pipelines_[i];
    for (std::size_t k = 0; k < stages; ++k) {
      // Each stage reads what the one before it gave a frame ago; this is the 96 frames counted in
      // the loop times. The two states hold this stage's values from stretch_ frames back.
      const double qv = pipe[k];
      const double y = v * (qv - out_state[k]) + in_state[k];
      in_state[k] = qv;
      out_state[k] = y;
      scratch_[k] = y;
    }
    pipe[0] = tap[i];
    for (std::size_t k = 1; k < stages; ++k) pipe[k] = scratch_[k - 1];
    out[i] = scratch_[stages - 1];
  }
  phase_ = (phase_ + 1) % stretch_;

  for (std::size_t i = 0; i < springs_; ++i) {
    loop_filters_[i] = out[i] + damping_pole_ * (loop_filters_[i] - out[i]);
    feedback_[i] = loop_filters_[i];
  }

  double o0 = out[0];
  double o1 = out[1];
  if (springs_ == 3) {
    // The third spring enters the sides with opposite signs; the factor equals 1 / sqrt(1 + 0.6 *
    // 0.6), which holds the power for uncorrelated springs.
    const double h = 0.6 * out[2];
    o0 = (o0 + h) * 0.8574929257125443;
    o1 = (o1 - h) * 0.8574929257125443;
  }
  const double mid = (o0 + o1) * 0.5;
  const double side = (o0 - o1) * 0.5 * smooth_[Width].current;
  float l = static_cast<float>((mid + side) * 1.2);
  float r = static_cast<float>((mid - side) * 1.2);
  l = through(tone_[1], through(tone_[0], l));
  r = through(tone_[3], through(tone_[2], r));

  if (silent && quiet) {
    if (++silent_frames_ > sleep_after()) {
      clear();
      asleep_ = true;
      left = right = 0.0f;
      return;
    }
  } else {
    silent_frames_ = 0;
  }
  left = l;
  right = r;
}

std::uint64_t Spring::tail_frames() const noexcept {
  double d = std::max(smooth_[Decay].current, smooth_[Decay].target);
  // std::max returns its first argument when that is NaN, so the target has to replace it here.
  if (std::isnan(smooth_[Decay].current)) d = smooth_[Decay].target;
  constexpr std::array<double, 8> probe{60, 150, 400, 1000, 2000, 3000, 3800, 4300};
  const double w = group_delay(dispersion_, 1000.0);
  double longest = d;
  for (std::size_t i = 0; i < springs_; ++i) {
    const double g = loop_gain(i, d);
    for (const double f : probe) {
      const double time = loop_times_[i] - w / rate_ + group_delay(dispersion_, f) / rate_;
      const double gain = g * lowpass_gain(f);
      // Seconds to lose 60 dB at this frequency. 1 kHz gives d back unless the gain was capped;
      // lower ones lose less in the low-pass.
      const double decay = time * -3.0 / std::log10(gain);
      if (!std::isnan(decay)) longest = std::max(longest, decay);
    }
  }
  const std::uint64_t g = stretch_;
  // Stretches the 60 dB time to 170 dB, so 3 s becomes 8.5 s, then adds a margin for delay.
  return vorn_base::to_u64(rate_ * longest * 170.0 / 60.0) + 2 * (480 * g + delays_[2]) + 320;
}

}  // namespace vorn_dsp::chain::spring
