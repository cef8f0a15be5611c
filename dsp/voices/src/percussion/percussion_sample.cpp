/*
 * Plays a recorded drum sample at any speed through a windowed-sinc interpolator, then applies a
 * fade, a tone filter and a gain. create builds the kernel table that read later uses, start sets
 * up one hit, and tick yields one frame per call until the recording runs out. The recording isn't
 * kept: the caller passes it to each tick, and its frame count is compared with the one given to
 * start.
 */
#include "dsp/voices/src/percussion/percussion_sample.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/saturate.h"

namespace vorn_dsp::percussion_sample {

Svf Svf::tuned(double frequency, double rate, float damping) noexcept {
  Svf f;
  // The tangent makes the analog cut-off land on the right digital frequency. It grows without
  // bound towards half the rate, which is why start caps the frequency at 0.45 of it.
  const float g = static_cast<float>(std::tan(std::numbers::pi * frequency / rate));
  f.k = damping;
  f.a1 = 1.0f / (1.0f + g * (g + damping));
  f.a2 = g * f.a1;
  f.a3 = g * f.a2;
  return f;
}

// Sums the power series, each term made from the last by q / m². kernel_value passes at most 9, so
// q is at most 20.25: terms grow up to m = 4, then shrink, and are negligible long before 39.
double bessel_i0(double x) noexcept {
  const double q = x * x / 4.0;
  double term = 1.0;
  double sum = 1.0;
  for (int m = 1; m <= 39; ++m) {
    term *= q / (static_cast<double>(m) * static_cast<double>(m));
    sum += term;
  }
  return sum;
}

namespace {

double kernel_value(double x) noexcept {
  // Ends the kernel at 16 zero-stretched frames and also keeps the square root below from seeing a
  // negative number.
  if (x >= 16.0) return 0.0;
  const double a = 0.94 * std::numbers::pi * x;
  const double sinc = x == 0.0 ? 0.94 : 0.94 * std::sin(a) / a;
  const double r = x / 16.0;
  // A Kaiser window: 1 at the centre, falling smoothly towards the edge so that cutting the sinc
  // off adds little ripple.
  return sinc * bessel_i0(9.0 * std::sqrt(1.0 - r * r)) / bessel_i0(9.0);
}

std::shared_ptr<const Kernel> build_kernel() {
  auto k = std::make_shared<Kernel>();
  // The sum of the weights at whole-frame offsets, doubled because the table stores one side of a
  // symmetric kernel. Dividing by it gives a steady signal a gain of 1 at those positions.
  double s = kernel_value(0.0);
  for (int x = 1; x <= 15; ++x) s += 2.0 * kernel_value(static_cast<double>(x));
  for (std::size_t i = 0; i < kernel_points; ++i) {
    (*k)[i] = static_cast<float>(kernel_value(static_cast<double>(i) / static_cast<double>(kernel_steps)) / s);
  }
  return k;
}

float interpolate(const Kernel& k, std::span<const float> x, double position, double scale,
                  std::uint64_t half_width) noexcept {
  const double base = std::floor(position);
  const auto i0 = static_cast<std::int64_t>(base);
  const auto hw = static_cast<std::int64_t>(half_width);
  const auto n = static_cast<std::int64_t>(x.size());
  // Frames before the start or after the end are skipped and so count as silence. At position
  // 10.25 with half-width 16 the range would be -5 to 26, and is cut to start at 0.
  const std::int64_t lo = std::max<std::int64_t>(i0 - hw + 1, 0);
  const std::int64_t hi = std::min<std::int64_t>(i0 + hw, n - 1);
  double sum = 0.0;
  const double per_frame = scale * static_cast<double>(kernel_steps);
  for (std::int64_t j = lo; j <= hi; ++j) {
    // 0 ≤ t < 17 × 512: |position − j| is at most the half-width.
    const double t = std::fabs(position - static_cast<double>(j)) * per_frame;
    const auto idx = static_cast<std::size_t>(static_cast<std::int64_t>(t));
    // The blend below also reads idx + 1, so the last table point can't serve as a left neighbour.
    if (idx >= kernel_points - 1) continue;
    const double u = t - static_cast<double>(idx);
    const double w = static_cast<double>(k[idx]) + (static_cast<double>(k[idx + 1]) - static_cast<double>(k[idx])) * u;
    sum += static_cast<double>(x[static_cast<std::size_t>(j)]) * w;
  }
  // A stretched kernel takes in more frames, and scale evens out the gain: at ratio 2 there are
  // twice as many, each counting half.
  return static_cast<float>(sum * scale);
}

}  // namespace

SampleBody SampleBody::create() {
  SampleBody b;
  b.kernel_ = build_kernel();
  return b;
}

void SampleBody::start(std::uint64_t n, bool stereo, double oversampling, double ratio, double running_rate,
                       double length_factor, double tone, float gain) noexcept {
  length_ = n;
  playing_ = n > 1;
  position_ = 0.0;
  frames_read_ = 0;
  step_ = ratio / oversampling;
  // Above normal speed the kernel is widened by the ratio, which lowers its cut-off and keeps high
  // content from folding back.
  const double widen = std::max(ratio, 1.0);
  kernel_scale_ = static_cast<float>(1.0 / widen);
  // Both tests matter: ratio 2 with oversampling 2 also steps by 1, yet still needs the widened
  // kernel.
  unit_rate_ = widen == 1.0 && step_ == 1.0;
  half_width_ = vorn_base::to_u64(std::ceil(16.0 * widen));
  gain_ = gain;
  envelope_ = 1.0f;
  stereo_ = stereo ? 1 : 0;

  fade_start_ = std::numeric_limits<std::uint64_t>::max();
  fade_coef_ = 1.0f;
  if (length_factor < 1.0) {
    // Counted in output frames. For 48001 frames at step 1 and 48000 Hz, a factor of 0.5 starts
    // the fade after 24000 frames and lets it fall 60 dB in 0.25 s; the floor of 4 ms avoids a
    // click on short hits.
    const double frames = length_factor * static_cast<double>(n - 1) / step_;
    fade_start_ = vorn_base::to_u64(frames);
    const double time = std::max(frames * 0.5 / running_rate, 0.004);
    fade_coef_ = static_cast<float>(std::exp(-6.907755 / (time * running_rate)));
  }

  mode_ = ToneMode::None;
  const double d = tone - 0.5;
  Svf f;
  if (d > 0.0001 || d < -0.0001) {
    mode_ = d > 0.0 ? ToneMode::Highpass : ToneMode::Lowpass;
    // Tone 1 gives a high-pass at 20 × 2⁶ = 1280 Hz and tone 0 a low-pass at 20000 / 2⁶ = 312.5
    // Hz; near 0.5 the filter is skipped.
    const double hz = (d > 0.0 ? 20.0 : 20000.0) * std::exp2(12.0 * d);
    f = Svf::tuned(std::clamp(hz, 1.0, 0.45 * running_rate), running_rate, butterworth);
  }
  // Runs even without a tone filter, replacing whatever the previous hit left in the stages.
  for (auto& channel : stages_) channel = {f, f};
}

vorn_base::Frame SampleBody::read(const sample::Pcm& pcm) const noexcept {
  const std::span<const float> l = pcm.left();
  const std::optional<std::span<const float>> r = pcm.right();
  if (unit_rate_) {
    const std::size_t i = vorn_base::to_usize(position_);
    if (i >= l.size()) return {};
    return {l[i], r ? (*r)[i] : l[i]};
  }
  const double scale = static_cast<double>(kernel_scale_);
  const float left = interpolate(*kernel_, l, position_, scale, half_width_);
  return {left, r ? interpolate(*kernel_, *r, position_, scale, half_width_) : left};
}

vorn_base::Frame SampleBody::tick(const sample::Pcm& pcm) noexcept {
  if (!playing_) return {};
  // A different length means this isn't the recording start was told about, so the hit ends and
  // stays silent until the next start.
  if (pcm.frames() != length_) {
    playing_ = false;
    return {};
  }
  vorn_base::Frame x = read(pcm);
  position_ += step_;
  ++frames_read_;
  if (frames_read_ > fade_start_) {
    envelope_ *= fade_coef_;
    if (envelope_ < 1e-20f) envelope_ = 0.0f;  // no denormals once faded out
  }
  // Checked after the read, so the current frame still goes out: with 4 frames at step 1,
  // positions 0 to 3 all sound.
  if (position_ > static_cast<double>(length_ - 1)) playing_ = false;

  float* channels[2] = {&x.left, &x.right};
  const std::size_t count = stereo_ != 0 ? 2 : 1;
  for (std::size_t c = 0; c < count; ++c) {
    float v = *channels[c] * envelope_;
    if (mode_ == ToneMode::Lowpass) {
      v = stages_[c][1].lowpass(stages_[c][0].lowpass(v));
    } else if (mode_ == ToneMode::Highpass) {
      v = stages_[c][1].highpass(stages_[c][0].highpass(v));
    }
    *channels[c] = v * gain_;
  }
  // A mono hit filters the left channel alone and copies it, overwriting what read put on the
  // right.
  if (count == 1) x.right = x.left;
  return x;
}

}  // namespace vorn_dsp::percussion_sample
