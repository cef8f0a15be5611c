/*
 * Converts audio between sample rates, once as a live stream and once over whole buffers. In the
 * live path each callback measures how full the ring is, turns the smoothed distance from the
 * target into a small change of step, then walks the queue with that step and interpolates.
 * Starting, running dry and a changed epoch all pass through `started_`, which holds the output
 * silent until the target is queued. The offline path builds a table of filter rows per fractional
 * position, blends two neighbouring rows for each output frame and sums them against zero-padded
 * input.
 */
#include "native-audio/src/audio_input/resample.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

namespace vorn_native_audio::audio_input::resample {

namespace ring = vorn_audio_render::ring;
using vorn_base::Frame;

// `shared_` is declared before `input_rate_`, so it is already set when the rate is read through
// it; the parameter has been moved from by then. Both rates are at least 1, which keeps every
// later division by them finite.
MonitorResampler::MonitorResampler(ring::Consumer<Frame> input,
                                   std::shared_ptr<capture::InputShared> shared,
                                   std::uint32_t output_rate) noexcept
    : input_(std::move(input)),
      shared_(std::move(shared)),
      output_rate_(std::max<std::uint32_t>(output_rate, 1)),
      input_rate_(std::max<std::uint32_t>(shared_->sample_rate.load(std::memory_order_relaxed), 1)) {
  step_ = nominal();
}

// One output block in input frames, plus the largest capture callback, plus a margin of 1/1500 s.
// At 48 kHz on both sides with blocks of 512 and callbacks of 480 that is 512 + 480 + 32 = 1,024
// frames. The floor is 128 frames at that rate.
double MonitorResampler::target() const noexcept {
  const double in = static_cast<double>(input_rate_);
  const double ratio = in / static_cast<double>(output_rate_);
  const double wanted = ratio * static_cast<double>(largest_block_) +
                        static_cast<double>(shared_->max_callback_frames.load(std::memory_order_relaxed)) +
                        in / 1500.0;
  return std::min(std::max(in / 375.0, wanted), target_ceiling);
}

void MonitorResampler::discard(std::size_t limit) noexcept {
  for (std::size_t i = 0; i < limit && input_.front() != nullptr; ++i) input_.drop_front();
}

// The drop and underrun counts survive a reset. `largest_block_` becomes 0, so a caller that goes
// on to render must set it again before `target()` is used.
void MonitorResampler::reset(std::uint64_t epoch) noexcept {
  input_rate_ = std::max<std::uint32_t>(shared_->sample_rate.load(std::memory_order_relaxed), 1);
  started_ = false;
  for (Frame& f : history_) f = {};
  phase_ = 0.0;
  integral_ = 0.0;
  smoothed_ = 0.0;
  largest_block_ = 0;
  step_ = nominal();
  epoch_ = epoch;
}

// The fill jumps by a whole buffer whenever capture delivers, so this adds the frames due since
// the stamp and subtracts half a buffer. With 480-frame buffers at 48 kHz, 5 ms after the stamp
// gives 240 - 240 = 0; the correction stays between -240 and +480.
double MonitorResampler::measured_fill(std::uint64_t now_ns) noexcept {
  double fill = 0.0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    const auto before = shared_->stamp.read();
    fill = static_cast<double>(input_.size());
    const auto after = shared_->stamp.read();
    if (!before && !after) return fill;
    // Equal stamps on both sides of the size read mean the fill and the stamp belong together.
    // After four failed attempts the uncorrected fill is returned.
    if (before && after && *before == *after) {
      const double b = static_cast<double>(before->frames);
      const std::uint64_t elapsed = now_ns > before->mono_ns ? now_ns - before->mono_ns : 0;
      const double arrived = static_cast<double>(elapsed) * static_cast<double>(input_rate_) / 1e9;
      return fill + std::min(arrived, 1.5 * b) - 0.5 * b;
    }
  }
  return fill;
}

void MonitorResampler::render_at(std::span<Frame> out, std::uint64_t now_ns) noexcept {
  const std::size_t n = out.size();
  if (n == 0) return;
  const std::uint64_t e = shared_->epoch.load(std::memory_order_acquire);
  if (!shared_->monitoring.load(std::memory_order_relaxed)) {
    // The ring is emptied while monitoring is off too, so that old input is not heard when it is
    // turned on again.
    discard(discard_limit);
    if (started_ || e != epoch_) reset(e);
    std::fill(out.begin(), out.end(), Frame{});
    return;
  }
  if (e != epoch_) {
    discard(discard_limit);
    reset(e);
    largest_block_ = n;
  } else {
    largest_block_ = std::max<std::uint64_t>(largest_block_, n);
  }

  const double in = static_cast<double>(input_rate_);
  const double ratio = in / static_cast<double>(output_rate_);
  const double goal = target();
  const std::size_t readable = input_.size();
  const double a = static_cast<double>(readable);

  if (!started_) {
    // Also reached after an underrun: output stays silent until the ring holds the full target
    // again.
    if (goal > a) {
      std::fill(out.begin(), out.end(), Frame{});
      return;
    }
    started_ = true;
    smoothed_ = measured_fill(now_ns);
  }
  // A backlog this large is cut at once, since a 0.5 % correction would take too long. With a goal
  // of 1,024 the limit is 4,096, so 5,000 queued frames lose 3,976. The smoothed fill is then
  // measured afresh, or the controller would keep reacting to frames that are gone.
  if (a > std::min(4.0 * goal, 24'576.0)) {
    discard(std::min(readable, static_cast<std::size_t>(a - goal)));
    ++drops_;
    smoothed_ = measured_fill(now_ns);
  }
  const double fill = measured_fill(now_ns);
  const double dt = static_cast<double>(n) / static_cast<double>(output_rate_);
  // The exponential makes the smoothing time a quarter of a second whatever the block size.
  smoothed_ += (fill - smoothed_) * (1.0 - std::exp(-4.0 * dt));
  // The error is in seconds of input, positive when too much is queued, which raises the step and
  // drains the ring faster. An error of 10 ms adds 0.0025 through the proportional part.
  const double error = (smoothed_ - goal) / in;
  // Clamping the integral itself stops it from winding up during a long error and overshooting
  // afterwards.
  integral_ = std::clamp(integral_ + error * dt / 64.0, -correction_limit, correction_limit);
  const double correction = std::clamp(integral_ + 0.25 * error, -correction_limit, correction_limit);
  step_ = (1.0 + correction) * ratio;

  for (std::size_t j = 0; j < n; ++j) {
    // Each whole step of phase takes in one input frame, so a step of 2 takes two per output frame
    // and the fraction left lies in [0, 1).
    while (phase_ >= 1.0) {
      const Frame* next = input_.front();
      if (next == nullptr) {
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(j), out.end(), Frame{});
        ++underruns_;
        started_ = false;
        return;
      }
      history_[0] = history_[1];
      history_[1] = history_[2];
      history_[2] = history_[3];
      history_[3] = *next;
      input_.drop_front();
      phase_ -= 1.0;
    }
    // The curve runs from `history_[1]` at t = 0 to `history_[2]` at t = 1; the outer two frames
    // only shape its slopes.
    const float t = static_cast<float>(phase_);
    for (std::size_t c = 0; c < 2; ++c) {
      const float x0 = history_[0][c];
      const float x1 = history_[1][c];
      const float x2 = history_[2][c];
      const float x3 = history_[3][c];
      out[j][c] = x1 + t * ((x2 - x0) * 0.5f +
                            t * (x0 - 2.5f * x1 + 2.0f * x2 - 0.5f * x3 +
                                 t * ((x3 - x0) * 0.5f + 1.5f * (x1 - x2))));
    }
    phase_ += step_;
  }
}

namespace {

constexpr std::size_t table_phases = 1'024;

// The modified Bessel function of order zero, by its power series.
double bessel_i0(double x) noexcept {
  const double q = (x / 2.0) * (x / 2.0);
  double term = 1.0;
  double sum = 1.0;
  for (int k = 1; k < 200; ++k) {
    term = term * q / (static_cast<double>(k) * static_cast<double>(k));
    sum += term;
    if (term < 1e-17 * sum) break;
  }
  return sum;
}

// When the rate goes down the cut-off follows the output's Nyquist limit, and 0.97 leaves room for
// the filter's slope. A ratio of 0.5 gives 0.485, hence a half length of 66; ratios of 1 and up
// give 33.
double cutoff(double ratio) noexcept { return std::min(1.0, ratio) * 0.97; }

// 1,025 phase rows of 2h taps, each row summing to one.
std::vector<float> sinc_table(std::size_t h, double f) {
  const std::size_t taps = 2 * h;
  const double beta = 9.0;
  const double i0_beta = bessel_i0(beta);
  std::vector<float> table((table_phases + 1) * taps);
  std::vector<double> row(taps);
  // The extra last row, a fraction of exactly 1, gives the row before it a neighbour to blend
  // with.
  for (std::size_t w = 0; w <= table_phases; ++w) {
    double sum = 0.0;
    for (std::size_t k = 0; k < taps; ++k) {
      const double d = static_cast<double>(w) / static_cast<double>(table_phases) +
                       static_cast<double>(h) - 1.0 - static_cast<double>(k);
      const double x = std::clamp(d / static_cast<double>(h), -1.0, 1.0);
      const double window = bessel_i0(beta * std::sqrt(1.0 - x * x)) / i0_beta;
      const double arg = d * f;
      const double s =
          std::fabs(arg) < 1e-12 ? f : f * std::sin(std::numbers::pi * arg) / (std::numbers::pi * arg);
      row[k] = window * s;
      sum += row[k];
    }
    // Dividing by the sum gives every phase the same gain for a constant signal, so the level does
    // not ripple with position.
    for (std::size_t k = 0; k < taps; ++k) table[w * taps + k] = static_cast<float>(row[k] / sum);
  }
  return table;
}

// Eight running sums, so that the products vectorise in a fixed order.
float dot(const float* kernel, const float* input, std::size_t taps) noexcept {
  float lanes[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= taps; k += 8) {
    for (std::size_t j = 0; j < 8; ++j) lanes[j] += kernel[k + j] * input[k + j];
  }
  float total = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
                ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; k < taps; ++k) total += kernel[k] * input[k];
  return total;
}

}  // namespace

std::size_t offline_half_length(double ratio) noexcept {
  return static_cast<std::size_t>(std::ceil(32.0 / cutoff(ratio)));
}

std::vector<float> resample_offline(std::span<const float> samples, std::size_t channels,
                                    double ratio) {
  if (ratio == 1.0) return {samples.begin(), samples.end()};
  if (channels == 0 || !std::isfinite(ratio) || !(ratio > 0.0)) return {};
  // Checked before anything is allocated: a rate read from a file must not size the output.
  if (ratio < 1.0 / offline_max_ratio || ratio > offline_max_ratio) return {};
  const std::size_t frames = samples.size() / channels;
  const double out_exact = std::round(static_cast<double>(frames) * ratio);
  // Compared as doubles, so a huge product cannot wrap around before the check.
  if (out_exact * static_cast<double>(channels) > static_cast<double>(offline_max_samples)) return {};
  const auto out_frames = static_cast<std::size_t>(out_exact);
  if (out_frames == 0) return {};

  const double f = cutoff(ratio);
  const std::size_t h = offline_half_length(ratio);
  const std::size_t taps = 2 * h;
  const std::vector<float> table = sinc_table(h, f);

  // One zero-padded sequence per channel, so the sums need no bounds checks.
  const std::size_t padded = frames + 2 * h;
  // With h zeros on each side, the last output frame starts at padded index `frames` at most, and
  // its 2h taps end exactly at the end of the channel.
  std::vector<float> split(channels * padded, 0.0f);
  for (std::size_t i = 0; i < frames; ++i) {
    for (std::size_t c = 0; c < channels; ++c) split[c * padded + h + i] = samples[i * channels + c];
  }

  std::vector<float> out(out_frames * channels);
  std::vector<float> kernel(taps);
  for (std::size_t L = 0; L < out_frames; ++L) {
    // Computed from L each time, so rounding errors do not add up over a long take. For L = 3 at
    // ratio 2, P is 1.5, which selects row 512 with a blend of 0.
    const double P = static_cast<double>(L) / ratio;
    const double i0 = std::floor(P);
    const double u = (P - i0) * static_cast<double>(table_phases);
    const auto r = std::min(static_cast<std::size_t>(u), table_phases - 1);
    const auto b = static_cast<float>(u - static_cast<double>(r));
    const float* lo = table.data() + r * taps;
    const float* hi = lo + taps;
    for (std::size_t k = 0; k < taps; ++k) kernel[k] = lo[k] + (hi[k] - lo[k]) * b;
    // First input frame m = i0 + 1 - h, at padded index i0 + 1.
    const auto first = static_cast<std::size_t>(i0) + 1;
    for (std::size_t c = 0; c < channels; ++c) {
      out[L * channels + c] = dot(kernel.data(), split.data() + c * padded + first, taps);
    }
  }
  return out;
}

}  // namespace vorn_native_audio::audio_input::resample
