#include "dsp/blocks/src/target.h"

#include <cmath>

#include "base/src/saturate.h"

namespace vorn_dsp {
namespace {

constexpr float settle_ratio = 4.539993e-5f;  // e^-10
constexpr std::uint64_t block = 128;

constexpr std::uint64_t block_floor(std::uint64_t frame) noexcept { return frame / block * block; }

// The first frame m >= from whose time m / rate is at or after `start`, found
// with the same comparison the stepping uses so that no frame differs.
std::uint64_t first_frame_at(double start, double rate, std::uint64_t from) noexcept {
  std::uint64_t m = vorn_base::to_u64(std::ceil(start * rate));
  if (m < from) m = from;
  while (m > from && static_cast<double>(m - 1) / rate >= start) --m;
  while (m != UINT64_MAX && static_cast<double>(m) / rate < start) ++m;
  return m;
}

// exp(-elapsed / tau). At the glide's start nothing has moved yet, also for a
// zero time constant, where the plain quotient would be 0 / 0.
double glide_factor(double elapsed, double tau) noexcept {
  return elapsed == 0.0 ? 1.0 : std::exp(-elapsed / tau);
}

}  // namespace

void Target::begin(std::uint64_t frame, double goal_value, double seconds, double rate) noexcept {
  start = static_cast<double>(frame) / rate;
  tau = static_cast<double>(static_cast<float>(seconds));
  goal = static_cast<float>(goal_value);
  step = static_cast<float>(1.0 - std::exp(-1.0 / (rate * tau)));
  moving = true;
  pending = true;
  touched = true;
}

void Target::set(std::uint64_t frame, double goal_value, double seconds, double rate) noexcept {
  if (cached && (pending || moving)) {
    const double t = static_cast<double>(frame) / rate;
    const bool rounded_below = rate * t < static_cast<double>(frame);
    value_moving(rounded_below ? vorn_base::sat_sub(frame, 1) : frame, rate);
    cached = frame != 0;
    last_frame = frame - 1;
  }
  begin(frame, goal_value, seconds, rate);
}

void Target::set_k(std::uint64_t frame, double goal_value, double seconds, double rate) noexcept {
  if (cached) {
    value_k(block_floor(frame), rate);
    cached = false;
  }
  begin(frame, goal_value, seconds, rate);
}

bool Target::settled(double t) const noexcept {
  if (t > start + 10.0 * tau) return true;
  if (goal == 0.0f) return std::fabs(value) < settle_ratio;
  return std::fabs(goal - value) < std::fabs(value) * settle_ratio;
}

void Target::settle(double t, double rate) noexcept {
  if (!settled(t)) return;
  value = goal;
  if (t > start + 192.0 / rate) moving = false;
}

float Target::step_to(std::uint64_t n, double rate) noexcept {
  bool test_first = false;
  if (pending) {
    start = std::fmax(start, static_cast<double>(block_floor(n)) / rate);
    pending = false;
    test_first = true;
  }
  if (cached && last_frame >= n) {
    last_frame = n;
    return value;
  }
  std::uint64_t m = cached ? last_frame + 1 : n;
  while (m <= n && moving) {
    double t = static_cast<double>(m) / rate;
    if (!(t >= start)) {
      if (start != start) break;  // a NaN start never begins
      m = first_frame_at(start, rate, m);
      if (m > n) break;
      t = static_cast<double>(m) / rate;
    }
    if (static_cast<double>(m) < rate * start + 1.0) {
      value = static_cast<float>(static_cast<double>(goal) +
                                 (static_cast<double>(value) - static_cast<double>(goal)) *
                                     glide_factor(t - start, tau));
    } else {
      value += (goal - value) * step;
    }
    if (test_first || m % block == 0) {
      test_first = false;
      settle(t, rate);
      if (moving && value == goal && std::isfinite(value) && tau > 0.0 && std::isfinite(step)) {
        // Snapped but held moving for its minimum length: the value cannot change
        // any more, so skip to the test frame that ends the glide instead of
        // stepping every frame between.
        std::uint64_t c = block_floor(m) + block;
        while (c <= n && !(static_cast<double>(c) / rate > start + 192.0 / rate)) c += block;
        if (c <= n) moving = false;
        break;
      }
    }
    if (m == UINT64_MAX) break;
    ++m;
  }
  cached = true;
  last_frame = n;
  return value;
}

float Target::value_k(std::uint64_t n, double rate) noexcept {
  const double t = static_cast<double>(n) / rate;
  if (pending) {
    start = std::fmax(start, t);
    pending = false;
  } else if (cached && last_frame == n) {
    return value;
  }
  if (moving && t >= start) {
    if (static_cast<double>(n) < rate * start + 1.0) {
      value = static_cast<float>(static_cast<double>(goal) +
                                 (static_cast<double>(value) - static_cast<double>(goal)) *
                                     glide_factor(t - start, tau));
    } else {
      const auto k = static_cast<float>(1.0 - std::exp(-128.0 / (rate * tau)));
      value += (goal - value) * k;
    }
    settle(t, rate);
  }
  cached = true;
  last_frame = n;
  return value;
}

}  // namespace vorn_dsp
