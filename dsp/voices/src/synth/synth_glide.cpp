/*
 * Moves five filter settings part of the way to their targets, cutoff and drive by ratio and the
 * rest by difference, through references to the caller's own fields.
 */
#include "dsp/voices/src/synth/synth_glide.h"

#include <algorithm>
#include <cmath>

namespace vorn_dsp::synth_glide {

namespace {

constexpr double floor_value = 1e-6;

// Equal times give equal musical intervals.
float geometric(float current, float target, double k) noexcept {
  // With k = 0.5, 1000 going to 4000 gives 2000. The floor keeps the division and the power finite
  // for zero or negative values.
  const double c = std::max(static_cast<double>(current), floor_value);
  const double g = std::max(static_cast<double>(target), floor_value);
  return static_cast<float>(c * std::pow(g / c, k));
}

float linear(float current, float target, double k) noexcept {
  return static_cast<float>(static_cast<double>(current) + static_cast<double>(target - current) * k);
}

}  // namespace

void glide(const std::array<float, 5>& live, std::uint8_t mask, Current cur, double step) noexcept {
  // A step of 20 ms covers about 63% of the remaining distance.
  const double k = 1.0 - std::exp(-step / time_constant);
  if (mask & cutoff_bit) cur.cutoff = geometric(cur.cutoff, live[0], k);
  if (mask & octaves_bit) cur.octaves = linear(cur.octaves, live[1], k);
  if (mask & resonance_bit) cur.resonance = linear(cur.resonance, std::clamp(live[2], 0.0f, max_resonance), k);
  if (mask & drive_bit) cur.drive = geometric(cur.drive, live[3], k);
  if (mask & output_bit) cur.output = linear(cur.output, live[4], k);
}

}  // namespace vorn_dsp::synth_glide
