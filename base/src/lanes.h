// Lanes in the compiler's vector types, for hot loops compiled with
// VORN_TARGET_CLONES: two SSE registers in the baseline build, one in the
// AVX2 build, the same arithmetic lane by lane.
#pragma once

#include <cstdint>

namespace vorn_base {

using Eight = float __attribute__((vector_size(32)));
using EightInts = std::int32_t __attribute__((vector_size(32)));
using FourDoubles = double __attribute__((vector_size(32)));

// The 4 × 4 block r[0..3] turned on its side in place: lane k of r[j]
// becomes lane j of r[k]. Shuffles only, for any four-lane vector type.
template <typename V>
[[gnu::always_inline]] inline void transpose4(V* r) noexcept {
  const V t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 2, 6);
  const V t1 = __builtin_shufflevector(r[0], r[1], 1, 5, 3, 7);
  const V t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 2, 6);
  const V t3 = __builtin_shufflevector(r[2], r[3], 1, 5, 3, 7);
  r[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  r[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  r[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// The 8 × 8 block `r` turned on its side: lane k of c[j] is lane j of r[k].
// Shuffles only, for any eight-lane vector type.
template <typename V>
[[gnu::always_inline]] inline void transpose8(const V (&r)[8], V (&c)[8]) noexcept {
  const V u0 = __builtin_shufflevector(r[0], r[1], 0, 8, 1, 9, 4, 12, 5, 13);
  const V u1 = __builtin_shufflevector(r[0], r[1], 2, 10, 3, 11, 6, 14, 7, 15);
  const V u2 = __builtin_shufflevector(r[2], r[3], 0, 8, 1, 9, 4, 12, 5, 13);
  const V u3 = __builtin_shufflevector(r[2], r[3], 2, 10, 3, 11, 6, 14, 7, 15);
  const V u4 = __builtin_shufflevector(r[4], r[5], 0, 8, 1, 9, 4, 12, 5, 13);
  const V u5 = __builtin_shufflevector(r[4], r[5], 2, 10, 3, 11, 6, 14, 7, 15);
  const V u6 = __builtin_shufflevector(r[6], r[7], 0, 8, 1, 9, 4, 12, 5, 13);
  const V u7 = __builtin_shufflevector(r[6], r[7], 2, 10, 3, 11, 6, 14, 7, 15);
  const V v0 = __builtin_shufflevector(u0, u2, 0, 1, 8, 9, 4, 5, 12, 13);
  const V v1 = __builtin_shufflevector(u0, u2, 2, 3, 10, 11, 6, 7, 14, 15);
  const V v2 = __builtin_shufflevector(u1, u3, 0, 1, 8, 9, 4, 5, 12, 13);
  const V v3 = __builtin_shufflevector(u1, u3, 2, 3, 10, 11, 6, 7, 14, 15);
  const V v4 = __builtin_shufflevector(u4, u6, 0, 1, 8, 9, 4, 5, 12, 13);
  const V v5 = __builtin_shufflevector(u4, u6, 2, 3, 10, 11, 6, 7, 14, 15);
  const V v6 = __builtin_shufflevector(u5, u7, 0, 1, 8, 9, 4, 5, 12, 13);
  const V v7 = __builtin_shufflevector(u5, u7, 2, 3, 10, 11, 6, 7, 14, 15);
  c[0] = __builtin_shufflevector(v0, v4, 0, 1, 2, 3, 8, 9, 10, 11);
  c[1] = __builtin_shufflevector(v1, v5, 0, 1, 2, 3, 8, 9, 10, 11);
  c[2] = __builtin_shufflevector(v2, v6, 0, 1, 2, 3, 8, 9, 10, 11);
  c[3] = __builtin_shufflevector(v3, v7, 0, 1, 2, 3, 8, 9, 10, 11);
  c[4] = __builtin_shufflevector(v0, v4, 4, 5, 6, 7, 12, 13, 14, 15);
  c[5] = __builtin_shufflevector(v1, v5, 4, 5, 6, 7, 12, 13, 14, 15);
  c[6] = __builtin_shufflevector(v2, v6, 4, 5, 6, 7, 12, 13, 14, 15);
  c[7] = __builtin_shufflevector(v3, v7, 4, 5, 6, 7, 12, 13, 14, 15);
}

}  // namespace vorn_base
