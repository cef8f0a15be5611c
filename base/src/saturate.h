// Float to integer conversions that saturate instead of invoking undefined
// behaviour: NaN gives 0, values below the range give the smallest value
// (0 for unsigned types), values above it the largest, everything else is
// truncated toward zero. Every float-to-integer conversion in VORN goes through
// these.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstddef>
#include <limits>

namespace vorn_base {

template <std::integral I, std::floating_point F>
constexpr I saturate_cast(F value) noexcept {
  if (value != value) return I{0};
  constexpr I lo = std::numeric_limits<I>::min();
  constexpr I hi = std::numeric_limits<I>::max();
  // lo is a power of two (or zero) and so exact in F; hi + 1 is too.
  constexpr F lo_f = static_cast<F>(lo);
  constexpr F hi_plus_one = static_cast<F>(hi / 2 + 1) * F{2};
  if (value <= lo_f) return lo;
  if (value >= hi_plus_one) return hi;
  return static_cast<I>(value);
}

constexpr std::uint8_t to_u8(double v) noexcept { return saturate_cast<std::uint8_t>(v); }
constexpr std::uint16_t to_u16(double v) noexcept { return saturate_cast<std::uint16_t>(v); }
constexpr std::uint32_t to_u32(double v) noexcept { return saturate_cast<std::uint32_t>(v); }
constexpr std::uint64_t to_u64(double v) noexcept { return saturate_cast<std::uint64_t>(v); }
constexpr std::size_t to_usize(double v) noexcept { return saturate_cast<std::size_t>(v); }
constexpr std::int32_t to_i32(double v) noexcept { return saturate_cast<std::int32_t>(v); }
constexpr std::int64_t to_i64(double v) noexcept { return saturate_cast<std::int64_t>(v); }

// ECMAScript ToUint32: the fraction dropped toward zero, then the value taken
// modulo 2^32 (a negative value wraps); NaN and the infinities give 0. Bytes
// and counters read from dynamic values go through this, not a saturating cast.
inline std::uint32_t wrap_u32(double v) noexcept {
  if (!std::isfinite(v)) return 0;
  constexpr double two32 = 4294967296.0;
  double m = std::fmod(std::trunc(v), two32);  // exact
  if (m < 0) m += two32;
  return static_cast<std::uint32_t>(m);
}

// Saturating unsigned arithmetic for frame counters.
constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  const std::uint64_t s = a + b;
  return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}
constexpr std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) noexcept {
  return a > b ? a - b : 0;
}

}  // namespace vorn_base
