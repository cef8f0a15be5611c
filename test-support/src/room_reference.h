// The synthetic room's 48 kHz noise bands, and the room at another rate
// interpolated from them one tap at a time with the table lookup done afresh
// for every tap: the reference the room's build is held to bit for bit, and
// the bands a benchmark's resampling peer reads.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <vector>

namespace vorn_test::room {

// Per channel, frame by frame at 48 kHz: the bright band (noise minus its
// smoothed self) and the band part (the smoothed noise minus its slower
// smoothing), zero before the 16 ms pre-delay.
struct Bands {
  std::array<std::vector<double>, 2> bright, band;
};

inline Bands bands() {
  constexpr std::size_t pre = 768, count = 115200;
  Bands out;
  std::uint32_t s = 127;
  for (std::size_t c = 0; c < 2; ++c) {
    out.bright[c].assign(count, 0.0);
    out.band[c].assign(count, 0.0);
    double m = 0.0, h = 0.0;
    for (std::size_t n = pre; n < count; ++n) {
      s = s * 1664525u + 1013904223u;
      const double noise = static_cast<double>(s) * (1.0 / 2147483648.0) - 1.0;
      m = m + (noise - m) * 0.19;
      h = h + (m - h) * 0.004;
      out.bright[c][n] = noise - m;
      out.band[c][n] = m - h;
    }
  }
  return out;
}

// The room (not normalised) at `rate`, other than 48 kHz, as (left, right):
// the bands read at the frame times n · 48000 / rate through a
// Blackman-windowed sinc cut at 0.95 of the lower Nyquist frequency, from a
// table with linear steps between its points, each tap looked up on its own.
inline std::array<std::vector<float>, 2> per_tap_room(double rate) {
  const double r = static_cast<double>(static_cast<float>(rate));
  const auto pre = static_cast<std::size_t>(std::floor(0.016 * r));
  const auto count = static_cast<std::size_t>(std::floor(2.4 * r));
  const Bands source = bands();

  constexpr double steps = 256.0;
  const double cutoff = 0.95 * std::min(1.0, r / 48000.0);
  const double half = 48.0 / cutoff;
  std::vector<double> table(static_cast<std::size_t>(std::ceil(half * steps)) + 2, 0.0);
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double d = static_cast<double>(i) / steps;
    if (d >= half) break;
    const double x = std::numbers::pi * cutoff * d;
    const double sinc = i == 0 ? 1.0 : std::sin(x) / x;
    const double w = std::numbers::pi * d / half;
    table[i] = cutoff * sinc * (0.42 + 0.5 * std::cos(w) + 0.08 * std::cos(2.0 * w));
  }
  const auto at = [&](double position) {
    const std::size_t size = source.bright[0].size();
    const double lowest = std::ceil(position - half);
    std::array<double, 4> sum{};
    for (std::size_t k = lowest > 0.0 ? static_cast<std::size_t>(lowest) : 0; k < size; ++k) {
      const double d = std::abs(static_cast<double>(k) - position);
      if (d >= half) {
        if (static_cast<double>(k) > position) break;
        continue;
      }
      const double x = d * steps;
      const auto i = static_cast<std::size_t>(x);
      const double f = x - static_cast<double>(i);
      const double weight = table[i] + (table[i + 1] - table[i]) * f;
      sum[0] += source.bright[0][k] * weight;
      sum[1] += source.band[0][k] * weight;
      sum[2] += source.bright[1][k] * weight;
      sum[3] += source.band[1][k] * weight;
    }
    return sum;
  };

  const double step = 48000.0 / r;
  std::array<std::vector<float>, 2> channel{std::vector<float>(count, 0.0f), std::vector<float>(count, 0.0f)};
  for (std::size_t n = pre; n < count; ++n) {
    const auto bands = at(static_cast<double>(n) * step);
    const double t = static_cast<double>(n) / r - 0.016;
    for (std::size_t c = 0; c < 2; ++c) {
      channel[c][n] = static_cast<float>(std::min(t / 0.03, 1.0) *
                                         (bands[2 * c] * 0.15 * std::exp(-7.0 * t) + bands[2 * c + 1] * std::exp(-3.6 * t)) *
                                         step);
    }
  }
  constexpr std::array<std::array<double, 2>, 4> reflections{{{0.027, 0.12}, {0.041, 0.06}, {0.067, 0.04}, {0.093, 0.03}}};
  for (std::size_t c = 0; c < 2; ++c) {
    const double offset = c == 0 ? 0.0 : 0.003;
    for (const auto& [time, gain] : reflections) {
      const auto n = static_cast<std::size_t>(std::floor((offset + time) * r));
      if (n < count) channel[c][n] = static_cast<float>(static_cast<double>(channel[c][n]) + gain);
    }
  }
  return channel;
}

}  // namespace vorn_test::room
