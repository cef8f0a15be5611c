/*
 * Holds a stereo signal under a ceiling by looking ahead. Each frame is measured for its peak,
 * including three interpolated points between samples, and the peak becomes a target gain. That
 * gain passes through a sliding minimum, an instant-attack release stage and a moving average
 * before it multiplies the delayed sound. The lengths of these stages depend on each other: the
 * delay is the lookahead plus the 15 frames the peak measurement lags, so the averaged gain has
 * come down by the time the peak leaves.
 */
#include "dsp/chain/src/limiter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/saturate.h"

namespace vorn_dsp::chain::limiter {

namespace {

constexpr std::uint32_t control_period = 16;

double window_dot(const std::array<float, 32>& kernel, const float* window) noexcept {
  // Eight fixed lanes keep the sum order the same on every build while leaving
  // room for vector arithmetic.
  std::array<float, 8> lanes{};
  for (std::size_t j = 0; j < 32; j += 8) {
    for (std::size_t l = 0; l < 8; ++l) lanes[l] += kernel[j + l] * window[j + l];
  }
  const float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  return sum;
}

}  // namespace

// Builds windowed-sinc interpolators for the points 1/4, 1/2 and 3/4 of the way between window
// samples 15 and 16. The fractions are never whole, so x is never 0 in the division. Scaling to
// unit sum makes a constant signal read at its own level.
Kernels kernels() {
  constexpr std::array<double, 3> fractions{0.25, 0.5, 0.75};
  Kernels out{};
  for (std::size_t k = 0; k < 3; ++k) {
    std::array<double, 32> h{};
    double sum = 0.0;
    for (std::size_t j = 0; j < 32; ++j) {
      const double x = (static_cast<double>(j) - 15.0 - fractions[k]) * std::numbers::pi;
      h[j] = std::sin(x) / x * (0.5 + 0.5 * std::cos(x / 17.0));
      sum += h[j];
    }
    for (std::size_t j = 0; j < 32; ++j) out[k][j] = static_cast<float>(h[j] / sum);
  }
  return out;
}

Limiter::Limiter(std::span<const double> values, const vorn_base::ProcessSpec& spec, double lookahead_seconds) {
  Limiter& l = *this;
  l.rate_ = spec.rate;
  // At least one frame, because the average divides by its length and needs a slot to write.
  l.lookahead_ = std::max<std::uint64_t>(vorn_base::to_u64(std::ceil(lookahead_seconds * spec.rate)), 1);
  const std::uint64_t e = l.lookahead_;
  l.kernels_ = kernels();
  // The window covers e + 1 frames, and a new entry is stored before the expired one is dropped,
  // so one extra slot is needed.
  l.minimum_.values.assign(e + 2, 0.0);
  l.minimum_.stamps.assign(e + 2, 0);
  l.minimum_.window = e + 1;
  l.average_.assign(e, 1.0);
  l.average_sum_ = static_cast<double>(e);
  l.delay_.assign(e + 15, {0.0f, 0.0f});
  l.ceiling_db_ = util::smooth(rows, values, ceiling_db, spec.rate);
  l.release_ = util::smooth(rows, values, release, spec.rate);
  // The push value may be absent from the span; it then starts at 0 dB, which is a factor of 1.
  l.push_db_ = values.size() > push_db ? util::smooth(rows, values, push_db, spec.rate)
                                       : util::Smooth::glide(0.0, rows[push_db].glide_seconds, spec.rate);
  l.derive();
}

// Equals the length of the delay ring, e + 15.
std::uint32_t Limiter::latency() const noexcept {
  return vorn_base::saturate_cast<std::uint32_t>(static_cast<double>(lookahead_) + 15.0);
}

void Limiter::set(std::size_t index, double value) noexcept {
  switch (index) {
    case ceiling_db: ceiling_db_.target = value; break;
    case release: release_.target = value; break;
    case push_db: push_db_.target = value; break;
    default: break;
  }
}

void Limiter::derive() noexcept {
  // Aims 0.05 dB under the set ceiling: 0 dB gives about 0.9943.
  ceiling_ = std::pow(10.0, (ceiling_db_.current - 0.05) / 20.0);
  release_coefficient_ = util::time_coefficient(release_.current, rate_);
  push_ = static_cast<float>(std::pow(10.0, push_db_.current / 20.0));
}

void Limiter::control() noexcept {
  // Read before advancing, so that the step which finishes a glide still reaches derive.
  const bool moving = ceiling_db_.moving() || release_.moving() || push_db_.moving();
  ceiling_db_.advance(control_period);
  release_.advance(control_period);
  push_db_.advance(control_period);
  if (moving) derive();
}

void Limiter::process(float& left, float& right) noexcept {
  if (util::control_due(countdown_)) control();

  float xl = left;
  float xr = right;
  if (push_ != 1.0f) {
    xl *= push_;
    xr *= push_;
  }

  // Each sample is stored twice, 32 apart, so the last 32 can be read as one contiguous run
  // without wrapping. After a write at 5 and 37, the window spans 6 to 37, oldest first.
  history_left_[history_pos_] = xl;
  history_left_[history_pos_ + 32] = xl;
  history_right_[history_pos_] = xr;
  history_right_[history_pos_ + 32] = xr;
  history_pos_ = (history_pos_ + 1) & 31;
  const float* wl = history_left_.data() + history_pos_;
  const float* wr = history_right_.data() + history_pos_;

  // NaN loses every comparison, so it never becomes the peak.
  float p = 0.0f;
  auto take = [&p](float v) {
    const float a = std::fabs(v);
    if (a > p) p = a;
  };
  take(wl[15]);
  take(wl[16]);
  take(wr[15]);
  take(wr[16]);
  for (const auto& k : kernels_) {
    take(static_cast<float>(window_dot(k, wl)));
    take(static_cast<float>(window_dot(k, wr)));
  }
  const double peak = p;
  // A peak of 2.0 under a ceiling of 0.5 gives a target of 0.25.
  const double target = peak > ceiling_ ? ceiling_ / peak : 1.0;

  // Window minimum over the last e + 1 frames.
  MinWindow& q = minimum_;
  const std::size_t cap = q.values.size();
  // Older entries that are not lower than the new target can never be the minimum again, so they
  // go. The queue stays in rising order with the minimum at its head.
  while (q.len > 0) {
    const std::size_t back = (q.head + q.len - 1) % cap;
    if (q.values[back] >= target) {
      --q.len;
    } else {
      break;
    }
  }
  const std::size_t slot = (q.head + q.len) % cap;
  q.values[slot] = target;
  q.stamps[slot] = frame_;
  ++q.len;
  // The entry just added is never old enough to expire, so the queue is not empty when its head is
  // read.
  while (q.len > 0 && q.stamps[q.head] + q.window <= frame_) {
    q.head = (q.head + 1) % cap;
    --q.len;
  }
  const double m = q.values[q.head];
  ++frame_;

  // Falls at once to the minimum but rises gradually, so the gain never exceeds m on the way up.
  // The moving average then turns the sudden drop into a ramp over the lookahead.
  if (m < gain_) {
    gain_ = m;
  } else {
    gain_ = (gain_ - m) * release_coefficient_ + m;
  }
  // Ends the release, which would otherwise only creep towards 1, and lets the output skip the
  // multiplication.
  if (gain_ > 0.999999999999) gain_ = 1.0;

  average_sum_ += gain_ - average_[average_pos_];
  average_[average_pos_] = gain_;
  if (++average_pos_ == average_.size()) {
    average_pos_ = 0;
    // Summing afresh on each wrap discards the rounding error the running sum has gathered.
    double sum = 0.0;
    for (const double g : average_) sum += g;
    average_sum_ = sum;
  }
  smoothed_ = std::min(average_sum_ / static_cast<double>(average_.size()), 1.0);

  // The ring is read before it is overwritten, giving a delay of exactly its length.
  const vorn_base::Frame out = delay_[delay_pos_];
  delay_[delay_pos_] = {xl, xr};
  if (++delay_pos_ == delay_.size()) delay_pos_ = 0;

  if (smoothed_ < 1.0) {
    const float g = static_cast<float>(smoothed_);
    left = out[0] * g;
    right = out[1] * g;
  } else {
    left = out[0];
    right = out[1];
  }
}

// The average restarts full of ones, matching unity gain. Old stamps may remain because the queue
// length is 0, and the frame counter and parameter smoothers carry on.
void Limiter::reset() noexcept {
  minimum_.head = 0;
  minimum_.len = 0;
  std::fill(average_.begin(), average_.end(), 1.0);
  average_sum_ = static_cast<double>(average_.size());
  std::fill(delay_.begin(), delay_.end(), vorn_base::Frame{0.0f, 0.0f});
  history_left_.fill(0.0f);
  history_right_.fill(0.0f);
  history_pos_ = 0;
  average_pos_ = 0;
  delay_pos_ = 0;
  gain_ = 1.0;
  smoothed_ = 1.0;
}

}  // namespace vorn_dsp::chain::limiter
