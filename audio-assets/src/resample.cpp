/*
 * Resamples by walking a fractional read position through the input and, for each output sample,
 * taking a weighted sum of the 32 input samples around it. build_table computes the weights once
 * per call for 33 offsets from 0 to 1 sample; channel blends the two offsets on either side of the
 * actual fraction.
 */
#include "audio-assets/src/resample.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "base/src/saturate.h"

namespace vorn_audio_assets::resample {

namespace {

using Table = std::array<std::array<float, taps>, phases>;

Table build_table(double cutoff) {
  constexpr double two_pi = 6.283185307179586;
  Table h{};
  for (std::size_t p = 0; p < phases; ++p) {
    const float d = static_cast<float>(p) * 0.03125f;
    for (std::size_t k = 0; k < taps; ++k) {
      const float t = (static_cast<float>(static_cast<int>(k) - 16) - d) * 3.1415927f;
      // `t` is the distance from the read position times pi. It is exactly 0 at k = 16 in phase 0
      // and at k = 17 in phase 32, where the quotient is replaced by its limit, cutoff.
      const double s = t == 0.0f ? cutoff : std::sin(cutoff * static_cast<double>(t)) / static_cast<double>(t);
      const double g = static_cast<double>((static_cast<float>(k) - d) * 0.03125f);
      const float w = static_cast<float>(0.42 - 0.5 * std::cos(two_pi * g) + 0.08 * std::cos(2.0 * two_pi * g));
      h[p][k] = static_cast<float>(static_cast<double>(w) * s);
    }
  }
  return h;
}

}  // namespace

Result<std::vector<float>> channel(std::span<const float> x, double ratio) {
  const double length = std::floor(static_cast<double>(x.size()) / ratio);
  // The negated form also refuses a NaN length; empty input gives 0 and is refused too.
  if (!(length >= 1.0 && length <= static_cast<double>(max_length))) return std::unexpected(Error::of(Error::Kind::Capacity));
  const std::size_t m = vorn_base::to_usize(length);
  // ratio is finite and positive here: otherwise length would not be in range.
  const Table h = build_table(0.9 / std::max(ratio, 1.0));

  // The read position as a whole part and a fraction, so that long samples keep
  // sub-sample precision.
  const double step_whole = std::floor(ratio);
  const double step_fraction = ratio - step_whole;
  const std::uint64_t step = vorn_base::to_u64(step_whole);
  std::uint64_t whole = 0;
  double fraction = 0.0;

  const std::int64_t n = static_cast<std::int64_t>(x.size());
  std::vector<float> out(m);
  for (std::size_t j = 0; j < m; ++j) {
    const double u = fraction * 32.0;
    // The clamp keeps phase + 1 within the 33 rows. A fraction of 0.7 gives u = 22.4: phase 22,
    // blended 0.6 to 0.4 with phase 23.
    const std::size_t phase = std::min<std::size_t>(vorn_base::to_usize(u), taps - 1);
    const double a = u - static_cast<double>(phase);
    const auto& lo = h[phase];
    const auto& hi = h[phase + 1];
    float sum_lo = 0.0f;
    float sum_hi = 0.0f;
    const std::int64_t first = static_cast<std::int64_t>(whole) - 16;
    if (first >= 0 && first + static_cast<std::int64_t>(taps) <= n) {
      const float* src = x.data() + first;
      for (std::size_t k = 0; k < taps; ++k) {
        sum_lo += lo[k] * src[k];
        sum_hi += hi[k] * src[k];
      }
    } else {
      // Near the edges: samples outside the input count as silence.
      for (std::size_t k = 0; k < taps; ++k) {
        const std::int64_t at = first + static_cast<std::int64_t>(k);
        const float v = at >= 0 && at < n ? x[static_cast<std::size_t>(at)] : 0.0f;
        sum_lo += lo[k] * v;
        sum_hi += hi[k] * v;
      }
    }
    out[j] = static_cast<float>((1.0 - a) * static_cast<double>(sum_lo) + a * static_cast<double>(sum_hi));

    fraction += step_fraction;
    whole += step;
    // Both parts are below 1, so one carry is enough: at ratio 0.91875 the fractions run 0,
    // 0.91875, 0.8375, with `whole` going 0, 0, 1.
    if (fraction >= 1.0) {
      fraction -= 1.0;
      ++whole;
    }
  }
  return out;
}

}  // namespace vorn_audio_assets::resample
