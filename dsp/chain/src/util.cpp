/*
 * Holds the out-of-line parts of the shared block helpers: checked filter design, the delay ring's
 * sizing and cubic read, and the parameter glide. The ring length is a power of two so that an
 * index wraps with a mask instead of a division.
 */
#include "dsp/chain/src/util.h"

#include <algorithm>
#include <cmath>

#include "base/src/invariant.h"

namespace vorn_dsp::chain::util {

namespace {

std::size_t ring_length(std::size_t frames) noexcept {
  std::size_t len = 16;
  // For 2048 frames the need is 2060, so the ring gets 4096 samples.
  const std::size_t need = frames + 12;
  while (len < need) len <<= 1;
  return len;
}

}  // namespace

biquad::Coefficients rbj(biquad::FilterType type, double rate, double hz, double q, double gain_db) noexcept {
  const auto c = biquad::Coefficients::rbj(type, rate, hz, q, gain_db);
  VORN_INVARIANT(c.has_value(), "a filter designed from checked values");
  return *c;
}

double time_coefficient(double seconds, double rate) noexcept {
  return std::exp(-1.0 / (std::max(seconds, 0.00001) * rate));
}

DelayLine::DelayLine(std::size_t frames) : buffer_(ring_length(frames), 0.0f), mask_(buffer_.size() - 1) {}

float DelayLine::read(double d) const noexcept {
  const double hi = static_cast<double>(buffer_.size() - 4);
  // NaN clamps to the shortest delay rather than reaching the index maths.
  if (!(d >= 1.0)) d = 1.0;
  if (d > hi) d = hi;
  // The curve runs between ages i and i + 1, with one neighbour on each side; d >= 1 keeps i - 1
  // from going below zero.
  const auto i = static_cast<std::size_t>(d);
  const float t = static_cast<float>(d - static_cast<double>(i));
  const float g = at_age(i - 1);
  const float h = at_age(i);
  const float l = at_age(i + 1);
  const float m = at_age(i + 2);
  return ((((h - l) * 1.5f + (m - g) * 0.5f) * t + (2.0f * l + g - 2.5f * h - 0.5f * m)) * t + (l - g) * 0.5f) * t + h;
}

bool DelayLine::is_clear() const noexcept {
  return std::all_of(buffer_.begin(), buffer_.end(), [](float x) { return x == 0.0f; });
}

void DelayLine::clear() noexcept { std::fill(buffer_.begin(), buffer_.end(), 0.0f); }

double Smooth::coefficient_for(double glide_seconds, double rate) noexcept {
  // Negated so that a NaN glide time also jumps at once.
  if (!(glide_seconds > 0.0)) return 1.0;
  return 1.0 - std::exp(-1.0 / (glide_seconds * rate));
}

void Smooth::step_towards(std::uint32_t n) noexcept {
  while (n > 0 && !(current == target)) {
    const double next = (target - current) * coefficient + current;
    // Without the snap the glide could linger just short of its target and keep moving() true.
    current = std::fabs(target - next) <= (std::fabs(target) + 1.0) * 1e-9 ? target : next;
    --n;
  }
}

}  // namespace vorn_dsp::chain::util
