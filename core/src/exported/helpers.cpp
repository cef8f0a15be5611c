/*
 * Computes velocities, in-key pitches, scale tones, note heights and a bounded tempo, each from
 * its arguments alone. Scale length and tone lookup share one table selector, so they agree on the
 * fallback for unknown scale numbers. Quantizing clamps first and then probes the pitch-class mask
 * around the result.
 */
#include "core/src/exported/helpers.h"

#include <array>
#include <cmath>
#include <span>

#include "core/src/transport/clamp.h"

namespace {

// NaN passes: both comparisons fail.
double clamp_keep_nan(double x, double lo, double hi) {
  if (x < lo) return lo;
  if (x > hi) return hi;
  return x;
}

constexpr std::array<double, 5> minor_pentatonic{0, 3, 5, 7, 10};
constexpr std::array<double, 5> major_pentatonic{0, 2, 4, 7, 9};
constexpr std::array<double, 7> natural_minor{0, 2, 3, 5, 7, 8, 10};
constexpr std::array<double, 7> major{0, 2, 4, 5, 7, 9, 11};
constexpr std::array<double, 12> chromatic{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

// The spans point at constants with static storage, so they stay valid after the call.
std::span<const double> tones(std::uint32_t scale) {
  switch (scale) {
    case 1: return major_pentatonic;
    case 2: return natural_minor;
    case 3: return major;
    case 4: return chromatic;
    default: return minor_pentatonic;
  }
}

bool in_mask(double pitch, std::uint32_t mask) {
  double pc = std::fmod(pitch, 12.0);
  if (pc < 0) pc += 12.0;
  // Rejects fractional pitches and also NaN, which differs from itself, before the cast and shift
  // below.
  if (pc != std::floor(pc)) return false;
  return (mask >> static_cast<unsigned>(pc)) & 1U;
}

}  // namespace

extern "C" {

double vorn_velocity(std::uint32_t curve, double x) {
  switch (curve) {
    case 0: return clamp_keep_nan(x * 0.65 + 0.35, 0.2, 1.0);
    case 1:
    case 4: return 0.7;
    case 2: return x / 127.0;
    case 3: return clamp_keep_nan(x * 0.6 + 0.35, 0.2, 1.0);
    default: return x;
  }
}

double vorn_quantize(std::uint32_t mask, std::int32_t enabled, double base, double offset) {
  const double d = clamp_keep_nan(base + offset, 0.0, 127.0);
  if (mask == 0 || enabled == 0) return d;
  // Distance 0 comes first, so a pitch already in the mask stays put. With the C major classes
  // set, 61 fails at 0 and moves up to 62. Probes keep any fraction of d, so a fractional pitch
  // matches nothing and comes back merely clamped.
  for (int i = 0; i <= 6; ++i) {
    const double up = d + i;
    if (up <= 127.0 && in_mask(up, mask)) return up;
    const double down = d - i;
    if (down >= 0.0 && in_mask(down, mask)) return down;
  }
  return d;
}

std::uint32_t vorn_scale_len(std::uint32_t scale) { return static_cast<std::uint32_t>(tones(scale).size()); }

double vorn_scale_pc(std::uint32_t scale, std::uint32_t index, double root) {
  const auto t = tones(scale);
  if (index >= t.size()) return std::nan("");
  // Root 9 with minor pentatonic index 2 gives 9 + 5 = 14, hence 2.
  return std::fmod(root + t[index], 12.0);
}

double vorn_position_y(double x) {
  const double v = std::sin(x * 12.9898 + 78.233) * 43758.5453;
  // Subtracting the floor gives a fraction from 0 up to 1 for negative v too: -2.25 gives 0.75,
  // hence a height of 0.565.
  return (v - std::floor(v)) * 0.3 + 0.34;
}

double vorn_transport_clamp_tempo(double tempo) {
  return clamp_keep_nan(tempo, vorn_core::transport::min_tempo, vorn_core::transport::max_tempo);
}

}
