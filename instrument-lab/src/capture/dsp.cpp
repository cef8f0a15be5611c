#include "instrument-lab/src/capture/dsp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <type_traits>
#include <vector>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "base/src/target_clones.h"

namespace vorn_instrument_lab::capture::dsp {

namespace {

constexpr double pi = std::numbers::pi;

// Four lanes of doubles; on the baseline target the compiler splits them in
// two. Lane arithmetic is IEEE per element, so every width gives the same bits.
using V4 = double __attribute__((vector_size(32)));
// Eight lanes, where the core has 512-bit vectors and 32 registers for them.
using V8 = double __attribute__((vector_size(64)));
template <class V>
inline constexpr std::size_t lanes = sizeof(V) / sizeof(double);

// The helpers below are always inlined, so no vector crosses a call and the
// ABI note g++ gives for them does not apply.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

template <class V = V4>
[[gnu::always_inline]] inline V load(const double* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
  __builtin_memcpy(p, &v, sizeof v);
}

// One butterfly of the radix-2 form; the inverse uses the conjugate twiddle.
// Every path below runs exactly this arithmetic on every pair, so the bits
// are those of the plain stage-by-stage loop whatever the order of the pairs.
template <bool Inverse, class T>
[[gnu::always_inline]] inline void butterfly(T& ur, T& ui, T& lr, T& li, T c, T d) {
  T tr, ti;
  if constexpr (Inverse) {
    tr = c * lr + d * li;
    ti = c * li - d * lr;
  } else {
    tr = c * lr - d * li;
    ti = c * li + d * lr;
  }
  lr = ur - tr;
  li = ui - ti;
  ur = ur + tr;
  ui = ui + ti;
}

// Four rows h apart through the stages of half-size h and 2h: (c1, d1) is
// the first stage's twiddle, (c2, d2) and (c3, d3) the second's for rows 0
// and 1.
template <bool Inverse, class T>
[[gnu::always_inline]] inline void four_rows(T& a0, T& b0, T& a1, T& b1, T& a2, T& b2, T& a3, T& b3, T c1, T d1, T c2,
                                             T d2, T c3, T d3) {
  butterfly<Inverse>(a0, b0, a1, b1, c1, d1);
  butterfly<Inverse>(a2, b2, a3, b3, c1, d1);
  butterfly<Inverse>(a0, b0, a2, b2, c2, d2);
  butterfly<Inverse>(a1, b1, a3, b3, c3, d3);
}

// The first two stages (half-sizes 1 and 2), by groups of four elements.
template <bool Inverse>
[[gnu::always_inline]] inline void first_pair(double* re, double* im, std::size_t n, const double* c,
                                              const double* d) {
  const double c1 = c[0], d1 = d[0];                             // stage 1
  const double c20 = c[1], d20 = d[1], c21 = c[2], d21 = d[2];  // stage 2
  for (std::size_t b = 0; b < n; b += 4) {
    double a0 = re[b], b0 = im[b], a1 = re[b + 1], b1 = im[b + 1];
    double a2 = re[b + 2], b2 = im[b + 2], a3 = re[b + 3], b3 = im[b + 3];
    four_rows<Inverse>(a0, b0, a1, b1, a2, b2, a3, b3, c1, d1, c20, d20, c21, d21);
    re[b] = a0, im[b] = b0, re[b + 1] = a1, im[b + 1] = b1;
    re[b + 2] = a2, im[b + 2] = b2, re[b + 3] = a3, im[b + 3] = b3;
  }
}

// One stage of half-size h (a multiple of four) over n elements.
template <bool Inverse>
[[gnu::always_inline]] inline void stage(double* re, double* im, std::size_t n, std::size_t h, const double* c,
                                         const double* d) {
  for (std::size_t b = 0; b < n; b += 2 * h) {
    for (std::size_t j = 0; j < h; j += 4) {
      V4 ur = load(re + b + j), ui = load(im + b + j), lr = load(re + b + h + j), li = load(im + b + h + j);
      butterfly<Inverse>(ur, ui, lr, li, load(c + j), load(d + j));
      store(re + b + j, ur), store(im + b + j, ui), store(re + b + h + j, lr), store(im + b + h + j, li);
    }
  }
}

// Stages of half-size h and 2h (h a multiple of four) in one pass: each group
// of four elements goes through both in registers, halving the trips through
// memory.
template <bool Inverse>
[[gnu::always_inline]] inline void stage_pair(double* re, double* im, std::size_t n, std::size_t h,
                                              const double* c1, const double* d1, const double* c2,
                                              const double* d2) {
  for (std::size_t b = 0; b < n; b += 4 * h) {
    double* r = re + b;
    double* i = im + b;
    for (std::size_t j = 0; j < h; j += 4) {
      V4 a0 = load(r + j), b0 = load(i + j), a1 = load(r + h + j), b1 = load(i + h + j);
      V4 a2 = load(r + 2 * h + j), b2 = load(i + 2 * h + j), a3 = load(r + 3 * h + j), b3 = load(i + 3 * h + j);
      const V4 cj = load(c1 + j), dj = load(d1 + j);
      four_rows<Inverse>(a0, b0, a1, b1, a2, b2, a3, b3,
                         cj, dj, load(c2 + j), load(d2 + j), load(c2 + h + j), load(d2 + h + j));
      store(r + j, a0), store(i + j, b0), store(r + h + j, a1), store(i + h + j, b1);
      store(r + 2 * h + j, a2), store(i + 2 * h + j, b2), store(r + 3 * h + j, a3), store(i + 3 * h + j, b3);
    }
  }
}

// Elements a block of stages works on while it stays in the core's cache.
constexpr std::size_t cache_block = 1024;
// Up to this size the stages run one after another over the whole list;
// blocks and column passes only pay above it, where the plain stages also
// stall on a caller's real and imaginary lists lying 4 KiB apart and the
// blocked form hardly does.
constexpr std::size_t direct_limit = 2048;

// The stages of half-size `from` and up to `until` (exclusive) over n
// elements: the first pair when `from` is 1, one lone stage when an odd count
// is left, then pairs.
template <bool Inverse>
[[gnu::always_inline]] inline void stages(double* re, double* im, std::size_t n, std::size_t from, std::size_t until,
                                          const double* sc, const double* ss) {
  std::size_t h = from;
  if (h == 1) {
    if (until == 2) {
      butterfly<Inverse>(re[0], im[0], re[1], im[1], sc[0], ss[0]);
      return;
    }
    first_pair<Inverse>(re, im, n, sc, ss);
    h = 4;
  }
  if (h < until && std::countr_zero(until / h) % 2 == 1) {
    stage<Inverse>(re, im, n, h, sc + h - 1, ss + h - 1);
    h *= 2;
  }
  for (; h < until; h *= 4) stage_pair<Inverse>(re, im, n, h, sc + h - 1, ss + h - 1, sc + 2 * h - 1, ss + 2 * h - 1);
}

// Stages whose butterflies stay inside one cache block run block by block;
// the wider ones then run over the whole list. Each butterfly still sees the
// same inputs as in the stage-by-stage order.
template <bool Inverse>
[[gnu::always_inline]] inline void butterflies(double* re, double* im, std::size_t n, const double* sc,
                                               const double* ss) {
  if (n <= cache_block) {
    stages<Inverse>(re, im, n, 1, n, sc, ss);
    return;
  }
  for (std::size_t b = 0; b < n; b += cache_block) stages<Inverse>(re + b, im + b, cache_block, 1, cache_block, sc, ss);
  stages<Inverse>(re, im, n, cache_block, n, sc, ss);
}

// Each direction compiled twice, for AVX2 and the baseline, with the same arithmetic.
VORN_TARGET_CLONES void butterflies_forward(double* re, double* im, std::size_t n, const double* sc,
                                            const double* ss) {
  butterflies<false>(re, im, n, sc, ss);
}
VORN_TARGET_CLONES void butterflies_inverse(double* re, double* im, std::size_t n, const double* sc,
                                            const double* ss) {
  butterflies<true>(re, im, n, sc, ss);
}

VORN_TARGET_CLONES void scale(double* __restrict re, double* __restrict im, std::size_t n, double k) {
  for (std::size_t i = 0; i < n; ++i) {
    re[i] = re[i] * k;
    im[i] = im[i] * k;
  }
}

// Four rows of four lanes to four groups: out[l] holds lane l of rows 0 ... 3.
// In-lane pairs first, then whole halves: the shapes the core shuffles fastest.
[[gnu::always_inline]] inline void transpose(V4 a0, V4 a1, V4 a2, V4 a3, V4* out) {
  const V4 t0 = __builtin_shufflevector(a0, a1, 0, 4, 2, 6), t1 = __builtin_shufflevector(a0, a1, 1, 5, 3, 7);
  const V4 t2 = __builtin_shufflevector(a2, a3, 0, 4, 2, 6), t3 = __builtin_shufflevector(a2, a3, 1, 5, 3, 7);
  out[0] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
  out[1] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
  out[2] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
  out[3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// The bit-reversal and the first two stages in one pass, in place. With
// q = n/4, the group of four that lands at bitrev[r] (r < q) holds x[r],
// x[r + 2q], x[r + q] and x[r + 3q], and for r a multiple of four the groups
// of r ... r + 3 land at bitrev[r] + {0, 2q, q, 3q}. So the 4 x 4 block of
// columns r ... r + 3 of the four quarters fills the block at bitrev[r], and
// that one fills block r: each pair of blocks is read whole, then swapped.
template <bool Inverse>
[[gnu::always_inline]] inline void first_pair_block(const double* re, const double* im, std::size_t r, std::size_t q,
                                                    const double* c, const double* d, V4* out) {
  const V4 c1 = {c[0], c[0], c[0], c[0]}, d1 = {d[0], d[0], d[0], d[0]};
  const V4 c20 = {c[1], c[1], c[1], c[1]}, d20 = {d[1], d[1], d[1], d[1]};
  const V4 c21 = {c[2], c[2], c[2], c[2]}, d21 = {d[2], d[2], d[2], d[2]};
  V4 a0 = load(re + r), b0 = load(im + r), a1 = load(re + r + 2 * q), b1 = load(im + r + 2 * q);
  V4 a2 = load(re + r + q), b2 = load(im + r + q), a3 = load(re + r + 3 * q), b3 = load(im + r + 3 * q);
  four_rows<Inverse>(a0, b0, a1, b1, a2, b2, a3, b3, c1, d1, c20, d20, c21, d21);
  // Transpose so that lane l's four rows become one group.
  transpose(a0, a1, a2, a3, out);
  transpose(b0, b1, b2, b3, out + 4);
}

[[gnu::always_inline]] inline void store_block(double* re, double* im, const std::uint32_t* bitrev, std::size_t r,
                                               const V4* out) {
  for (std::size_t l = 0; l < 4; ++l) store(re + bitrev[r + l], out[l]), store(im + bitrev[r + l], out[4 + l]);
}

template <bool Inverse>
[[gnu::always_inline]] inline void permute_first_pair(double* re, double* im, std::size_t n,
                                                      const std::uint32_t* bitrev, const double* c, const double* d) {
  const std::size_t q = n / 4;
  for (std::size_t r = 0; r < q; r += 4) {
    const std::size_t p = bitrev[r];
    if (p < r) continue;
    V4 mine[8], theirs[8];
    first_pair_block<Inverse>(re, im, r, q, c, d, mine);
    if (p != r) {
      first_pair_block<Inverse>(re, im, p, q, c, d, theirs);
      store_block(re, im, bitrev, p, theirs);
    }
    store_block(re, im, bitrev, r, mine);
  }
}

// A column pass keeps up to 2^column_stages rows of column_width elements in
// its local buffer, 8 KiB with both parts.
constexpr unsigned column_stages = 4;
constexpr std::size_t column_rows = std::size_t{1} << column_stages;
constexpr std::size_t column_width = 32;

// The stages of half-size s, 2s, ... s << (k - 1) (s a multiple of the
// column width), from (sr, si) to (dr, di), which may be the same lists.
// Those stages only combine elements whose indices differ by multiples of s,
// so neighbouring columns of the rows s apart are gathered into a small local
// buffer, run through all k stages there and put back: every element crosses
// the wider caches once per pass instead of once per stage, and the rows and
// twiddles are read in runs long enough for the prefetchers.
template <bool Inverse>
[[gnu::always_inline]] inline void column_pass(const double* sr, const double* si, double* dr, double* di,
                                               std::size_t n, std::size_t s, unsigned k, const double* sc,
                                               const double* ss) {
  constexpr std::size_t w = column_width;
  // Row m holds its real parts, then its imaginary parts, so that the two
  // never sit 4 KiB apart (a false store-to-load dependence).
  alignas(64) double local[column_rows * 2 * w];
  const std::size_t rows = std::size_t{1} << k;
  const std::size_t span = s * rows;
  for (std::size_t base = 0; base < n; base += span) {
    for (std::size_t j = 0; j < s; j += w) {
      const std::size_t o = base + j;
      for (std::size_t m = 0; m < rows; ++m) {
        const std::size_t at = o + m * s;
        double* row = local + 2 * w * m;
        for (std::size_t q = 0; q < w; q += 4) store(row + q, load(sr + at + q)), store(row + w + q, load(si + at + q));
      }
      for (unsigned t = 0; t < k; ++t) {
        const std::size_t rh = std::size_t{1} << t;
        const std::size_t h = s * rh;
        const double* c = sc + h - 1 + j;
        const double* d = ss + h - 1 + j;
        for (std::size_t b = 0; b < rows; b += 2 * rh) {
          for (std::size_t p = 0; p < rh; ++p) {
            double* u = local + 2 * w * (b + p);
            double* v = u + 2 * w * rh;
            const double* cp = c + p * s;
            const double* dp = d + p * s;
            for (std::size_t q = 0; q < w; q += 4) {
              V4 a = load(u + q), e = load(u + w + q), x = load(v + q), y = load(v + w + q);
              butterfly<Inverse>(a, e, x, y, load(cp + q), load(dp + q));
              store(u + q, a), store(u + w + q, e), store(v + q, x), store(v + w + q, y);
            }
          }
        }
      }
      for (std::size_t m = 0; m < rows; ++m) {
        const std::size_t at = o + m * s;
        const double* row = local + 2 * w * m;
        for (std::size_t q = 0; q < w; q += 4) store(dr + at + q, load(row + q)), store(di + at + q, load(row + w + q));
      }
    }
  }
}

// The whole transform in place: the permuting pass, then the stages from
// half-size 4. Above `direct_limit`, the stages inside each cache block run
// block by block and the wider ones by column passes.
template <bool Inverse>
[[gnu::always_inline]] inline void in_place(double* re, double* im, std::size_t n, const std::uint32_t* bitrev,
                                            const double* sc, const double* ss) {
  permute_first_pair<Inverse>(re, im, n, bitrev, sc, ss);
  if (n <= direct_limit) {
    stages<Inverse>(re, im, n, 4, n, sc, ss);
    return;
  }
  for (std::size_t b = 0; b < n; b += cache_block) stages<Inverse>(re + b, im + b, cache_block, 4, cache_block, sc, ss);
  unsigned left = static_cast<unsigned>(std::countr_zero(n / cache_block));
  // Passes of equal depth where they can be.
  const unsigned passes = (left + column_stages - 1) / column_stages;
  std::size_t s = cache_block;
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned k = (left + (passes - pass) - 1) / (passes - pass);
    column_pass<Inverse>(re, im, re, im, n, s, k, sc, ss);
    s <<= k;
    left -= k;
  }
}

VORN_TARGET_CLONES void in_place_forward(double* re, double* im, std::size_t n, const std::uint32_t* bitrev,
                                         const double* sc, const double* ss) {
  in_place<false>(re, im, n, bitrev, sc, ss);
}
VORN_TARGET_CLONES void in_place_inverse(double* re, double* im, std::size_t n, const std::uint32_t* bitrev,
                                         const double* sc, const double* ss) {
  in_place<true>(re, im, n, bitrev, sc, ss);
}

// Out of place through a working list: the transform's elements there sit in
// groups of one vector's lanes, the real parts and then the imaginary parts
// next to each other, so the two parts of an element never alias 4 KiB apart,
// whatever the caller's lists look like. Every pass below runs on vectors of
// V: four lanes, or eight where the core has them; the butterflies are the
// same either way.
//
// A view of a pair of lists: the group at position p (a multiple of the
// lanes) has its real parts at re + (p << Shift) and its imaginary parts at
// im + (p << Shift). The caller's lists have Shift 0; the working list has
// Shift 1 with im = re + lanes.
template <class V, unsigned Shift>
struct Lists {
  double* re;
  double* im;
  static constexpr std::size_t at(std::size_t p) { return p << Shift; }
  [[gnu::always_inline]] V load_re(std::size_t p) const { return load<V>(re + at(p)); }
  [[gnu::always_inline]] V load_im(std::size_t p) const { return load<V>(im + at(p)); }
  [[gnu::always_inline]] void put(std::size_t p, V r, V i) const { store(re + at(p), r), store(im + at(p), i); }
};
template <class V>
using Work = Lists<V, 1>;
template <class V>
using Caller = Lists<V, 0>;

template <class V>
[[gnu::always_inline]] inline Work<V> work_at(double* p) {
  return {p, p + lanes<V>};
}

template <class V>
[[gnu::always_inline]] inline V splat(double x) {
  V v;
  for (std::size_t l = 0; l < lanes<V>; ++l) v[l] = x;
  return v;
}

// Eight rows of eight lanes to eight groups: out[l] holds lane l of rows
// 0 ... 7, by pairs, then quarters, then halves.
[[gnu::always_inline]] inline void transpose(const V8* r, V8* out) {
  V8 u[8], v[8];
  for (std::size_t k = 0; k < 8; k += 2) {
    u[k] = __builtin_shufflevector(r[k], r[k + 1], 0, 8, 2, 10, 4, 12, 6, 14);
    u[k + 1] = __builtin_shufflevector(r[k], r[k + 1], 1, 9, 3, 11, 5, 13, 7, 15);
  }
  for (std::size_t k : {0u, 4u}) {
    v[k] = __builtin_shufflevector(u[k], u[k + 2], 0, 1, 8, 9, 4, 5, 12, 13);
    v[k + 2] = __builtin_shufflevector(u[k], u[k + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    v[k + 1] = __builtin_shufflevector(u[k + 1], u[k + 3], 0, 1, 8, 9, 4, 5, 12, 13);
    v[k + 3] = __builtin_shufflevector(u[k + 1], u[k + 3], 2, 3, 10, 11, 6, 7, 14, 15);
  }
  for (std::size_t l = 0; l < 4; ++l) {
    out[l] = __builtin_shufflevector(v[l], v[l + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    out[l + 4] = __builtin_shufflevector(v[l], v[l + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The bit-reversal and the first three stages (half-sizes 1, 2 and 4), from
// the caller's lists into the working list. With e = n/8, the element at
// position bitrev[r] + k (r < e) is x[r + m*e] with m the 3-bit reversal of
// k, so the first three stages only combine the rows r + m*e, m < 8, of the
// caller's order: neighbouring r run as the lanes of eight rows, and each
// lane's eight results fill the positions bitrev[r + l] ... + 7.
//
// Here rows `stride` apart hold the columns r0 ... r0 + count - 1; tw holds
// the seven twiddles (c, d) of the three stages, splat.
template <bool Inverse, class V>
[[gnu::always_inline]] inline void first_three_rows(const double* re, const double* im, std::size_t stride,
                                                    std::size_t r0, std::size_t count, Work<V> out,
                                                    const std::uint32_t* bitrev, const V* tw) {
  constexpr std::size_t L = lanes<V>;
  for (std::size_t r = 0; r < count; r += L) {
    V a[8], b[8];
    for (std::size_t m = 0; m < 8; ++m) a[m] = load<V>(re + r + m * stride), b[m] = load<V>(im + r + m * stride);
    // Half-size 1: rows m and m + 4, twiddle 0.
    for (std::size_t m = 0; m < 4; ++m) butterfly<Inverse>(a[m], b[m], a[m + 4], b[m + 4], tw[0], tw[1]);
    // Half-size 2: rows m and m + 2; the twiddle is row bit 2's.
    butterfly<Inverse>(a[0], b[0], a[2], b[2], tw[2], tw[3]);
    butterfly<Inverse>(a[1], b[1], a[3], b[3], tw[2], tw[3]);
    butterfly<Inverse>(a[4], b[4], a[6], b[6], tw[4], tw[5]);
    butterfly<Inverse>(a[5], b[5], a[7], b[7], tw[4], tw[5]);
    // Half-size 4: rows m and m + 1; the twiddle is rows bits 1 and 2's, reversed.
    butterfly<Inverse>(a[0], b[0], a[1], b[1], tw[6], tw[7]);
    butterfly<Inverse>(a[2], b[2], a[3], b[3], tw[10], tw[11]);
    butterfly<Inverse>(a[4], b[4], a[5], b[5], tw[8], tw[9]);
    butterfly<Inverse>(a[6], b[6], a[7], b[7], tw[12], tw[13]);
    // Positions + 0 ... 7 hold rows 0, 4, 2, 6, 1, 5, 3, 7.
    if constexpr (L == 4) {
      V4 lr[4], li[4], hr[4], hi[4];
      transpose(a[0], a[4], a[2], a[6], lr);
      transpose(b[0], b[4], b[2], b[6], li);
      transpose(a[1], a[5], a[3], a[7], hr);
      transpose(b[1], b[5], b[3], b[7], hi);
      for (std::size_t l = 0; l < 4; ++l) {
        const std::size_t p = bitrev[r0 + r + l];
        out.put(p, lr[l], li[l]);
        out.put(p + 4, hr[l], hi[l]);
      }
    } else {
      const V8 ra[8] = {a[0], a[4], a[2], a[6], a[1], a[5], a[3], a[7]};
      const V8 rb[8] = {b[0], b[4], b[2], b[6], b[1], b[5], b[3], b[7]};
      V8 lr[8], li[8];
      transpose(ra, lr);
      transpose(rb, li);
      for (std::size_t l = 0; l < 8; ++l) out.put(bitrev[r0 + r + l], lr[l], li[l]);
    }
  }
}

// From this size the eight rows lie a multiple of 4 KiB apart, and sixteen
// row streams in one cache set evict each other; so on four lanes columns
// are first gathered into a local list a run of `first_width` at a time.
// Eight lanes read a whole cache line of each row at once and run faster
// without the copy at every size.
constexpr std::size_t first_gather = 4096;
constexpr std::size_t first_width = 32;

template <bool Inverse, class V>
[[gnu::always_inline]] inline void first_three(const double* re, const double* im, Work<V> out, std::size_t n,
                                               const std::uint32_t* bitrev, const double* sc, const double* ss) {
  const std::size_t e = n / 8;
  V tw[14];
  for (std::size_t t = 0; t < 7; ++t) tw[2 * t] = splat<V>(sc[t]), tw[2 * t + 1] = splat<V>(ss[t]);
  if (lanes<V> == 8 || n < first_gather) {
    first_three_rows<Inverse>(re, im, e, 0, e, out, bitrev, tw);
    return;
  }
  constexpr std::size_t w = first_width;
  alignas(64) double local[2 * 8 * w];
  for (std::size_t r0 = 0; r0 < e; r0 += w) {
    for (std::size_t m = 0; m < 8; ++m)
      for (std::size_t q = 0; q < w; q += lanes<V>)
        store(local + m * w + q, load<V>(re + r0 + m * e + q)),
            store(local + (8 + m) * w + q, load<V>(im + r0 + m * e + q));
    first_three_rows<Inverse>(local, local + 8 * w, w, r0, w, out, bitrev, tw);
  }
}

// Stages of half-size h and 2h (h a multiple of four) in one pass from the
// working list to `to` (the working list itself or the caller's lists).
template <bool Inverse, class V, unsigned To>
[[gnu::always_inline]] inline void work_pair(Work<V> from, Lists<V, To> to, std::size_t n, std::size_t h,
                                             const double* c1, const double* d1, const double* c2, const double* d2) {
  for (std::size_t b = 0; b < n; b += 4 * h) {
    for (std::size_t j = 0; j < h; j += lanes<V>) {
      const std::size_t p = b + j;
      V a0 = from.load_re(p), b0 = from.load_im(p), a1 = from.load_re(p + h), b1 = from.load_im(p + h);
      V a2 = from.load_re(p + 2 * h), b2 = from.load_im(p + 2 * h);
      V a3 = from.load_re(p + 3 * h), b3 = from.load_im(p + 3 * h);
      const V cj = load<V>(c1 + j), dj = load<V>(d1 + j);
      four_rows<Inverse>(a0, b0, a1, b1, a2, b2, a3, b3, cj, dj, load<V>(c2 + j), load<V>(d2 + j),
                         load<V>(c2 + h + j), load<V>(d2 + h + j));
      to.put(p, a0, b0), to.put(p + h, a1, b1), to.put(p + 2 * h, a2, b2), to.put(p + 3 * h, a3, b3);
    }
  }
}

// Three stages over eight rows in registers: rows m and m + 1 at half-size
// h, m and m + 2 at 2h, m and m + 4 at 4h. t1 is the first stage's twiddle
// (c, d), t2 the second's for rows 0 and 1, t3 the third's for rows 0 ... 3.
template <bool Inverse, class V>
[[gnu::always_inline]] inline void eight_rows(V* a, V* b, const V* t1, const V* t2, const V* t3) {
  for (std::size_t m = 0; m < 8; m += 2) butterfly<Inverse>(a[m], b[m], a[m + 1], b[m + 1], t1[0], t1[1]);
  for (std::size_t m : {0u, 1u, 4u, 5u})
    butterfly<Inverse>(a[m], b[m], a[m + 2], b[m + 2], t2[2 * (m & 1)], t2[2 * (m & 1) + 1]);
  for (std::size_t m = 0; m < 4; ++m) butterfly<Inverse>(a[m], b[m], a[m + 4], b[m + 4], t3[2 * m], t3[2 * m + 1]);
}

// Stages of half-size h, 2h and 4h (h a multiple of four) in one pass from
// the working list to `to`.
template <bool Inverse, class V, unsigned To>
[[gnu::always_inline]] inline void work_triple(Work<V> from, Lists<V, To> to, std::size_t n, std::size_t h,
                                               const double* sc, const double* ss) {
  const double *c1 = sc + h - 1, *d1 = ss + h - 1, *c2 = sc + 2 * h - 1, *d2 = ss + 2 * h - 1;
  const double *c3 = sc + 4 * h - 1, *d3 = ss + 4 * h - 1;
  for (std::size_t b = 0; b < n; b += 8 * h) {
    for (std::size_t j = 0; j < h; j += lanes<V>) {
      const std::size_t p = b + j;
      V x[8], y[8];
      for (std::size_t m = 0; m < 8; ++m) x[m] = from.load_re(p + m * h), y[m] = from.load_im(p + m * h);
      const V t1[2] = {load<V>(c1 + j), load<V>(d1 + j)};
      const V t2[4] = {load<V>(c2 + j), load<V>(d2 + j), load<V>(c2 + h + j), load<V>(d2 + h + j)};
      const V t3[8] = {load<V>(c3 + j),         load<V>(d3 + j),         load<V>(c3 + h + j),
                       load<V>(d3 + h + j),     load<V>(c3 + 2 * h + j), load<V>(d3 + 2 * h + j),
                       load<V>(c3 + 3 * h + j), load<V>(d3 + 3 * h + j)};
      eight_rows<Inverse>(x, y, t1, t2, t3);
      for (std::size_t m = 0; m < 8; ++m) to.put(p + m * h, x[m], y[m]);
    }
  }
}

// The stages of half-size `from` and up to `until` (exclusive) over n
// elements of the working list: three at once when an odd count is left,
// then pairs. With `out` set, the last pass writes to the caller's lists.
template <bool Inverse, class V>
[[gnu::always_inline]] inline void work_stages(Work<V> w, std::size_t n, std::size_t from, std::size_t until,
                                               const double* sc, const double* ss,
                                               const Caller<std::type_identity_t<V>>* out) {
  std::size_t h = from;
  if (std::countr_zero(until / h) % 2 == 1) {
    if (out && 8 * h == until)
      work_triple<Inverse>(w, *out, n, h, sc, ss);
    else
      work_triple<Inverse>(w, w, n, h, sc, ss);
    h *= 8;
  }
  for (; h < until; h *= 4) {
    const double *c1 = sc + h - 1, *d1 = ss + h - 1, *c2 = sc + 2 * h - 1, *d2 = ss + 2 * h - 1;
    if (out && 4 * h == until)
      work_pair<Inverse>(w, *out, n, h, c1, d1, c2, d2);
    else
      work_pair<Inverse>(w, w, n, h, c1, d1, c2, d2);
  }
}

// On eight lanes the working list's column passes are 64 elements wide and
// take up to six stages: one pass fewer over the lists at 65536 points, for a
// local list of 64 KiB, mostly in the second-level cache.
template <class V>
inline constexpr unsigned work_column_stages = lanes<V> == 8 ? 6 : column_stages;
template <class V>
inline constexpr std::size_t work_column_width = lanes<V> == 8 ? 64 : column_width;

// The stages of half-size s, 2s, ... s << (k - 1) (s a multiple of the
// column width) from the working list to `to`. Those stages only combine
// elements whose positions differ by multiples of s, so neighbouring columns
// of the rows s apart are gathered into a small local list (laid out as the
// working list), run through all k stages there, in pairs, and put back:
// every element crosses the wider caches once per pass instead of once per
// stage, and the rows and twiddles are read in runs long enough for the
// prefetchers.
template <bool Inverse, class V, unsigned To>
[[gnu::always_inline]] inline void work_columns(Work<V> from, Lists<V, To> to, std::size_t n, std::size_t s,
                                                unsigned k, const double* sc, const double* ss) {
  constexpr std::size_t w = work_column_width<V>, L = lanes<V>;
  alignas(64) double local[(std::size_t{1} << work_column_stages<V>) * 2 * w];
  const std::size_t rows = std::size_t{1} << k;
  const std::size_t span = s * rows;
  for (std::size_t base = 0; base < n; base += span) {
    for (std::size_t j = 0; j < s; j += w) {
      const std::size_t o = base + j;
      for (std::size_t m = 0; m < rows; ++m) {
        double* row = local + 2 * w * m;
        const double* src = from.re + Work<V>::at(o + m * s);
        for (std::size_t q = 0; q < 2 * w; q += L) store(row + q, load<V>(src + q));
      }
      // Row m of the local list is position m * s of the pass; a column
      // q of it is the group at local + 2 * w * m + 2 * q.
      unsigned t = 0;
      if (k % 2 == 1) {
        const double* c = sc + s - 1 + j;
        const double* d = ss + s - 1 + j;
        for (std::size_t b = 0; b < rows; b += 2) {
          double* u = local + 2 * w * b;
          double* v = u + 2 * w;
          for (std::size_t q = 0; q < w; q += L) {
            V a = load<V>(u + 2 * q), e = load<V>(u + 2 * q + L), x = load<V>(v + 2 * q), y = load<V>(v + 2 * q + L);
            butterfly<Inverse>(a, e, x, y, load<V>(c + q), load<V>(d + q));
            store(u + 2 * q, a), store(u + 2 * q + L, e), store(v + 2 * q, x), store(v + 2 * q + L, y);
          }
        }
        t = 1;
      }
      for (; t < k; t += 2) {
        const std::size_t rh = std::size_t{1} << t;
        const std::size_t h = s * rh;
        const double* c1 = sc + h - 1 + j;
        const double* d1 = ss + h - 1 + j;
        const double* c2 = sc + 2 * h - 1 + j;
        const double* d2 = ss + 2 * h - 1 + j;
        for (std::size_t b = 0; b < rows; b += 4 * rh) {
          for (std::size_t p = 0; p < rh; ++p) {
            double* r0 = local + 2 * w * (b + p);
            double* r1 = r0 + 2 * w * rh;
            double* r2 = r1 + 2 * w * rh;
            double* r3 = r2 + 2 * w * rh;
            const double* cp = c1 + p * s;
            const double* dp = d1 + p * s;
            const double* cq = c2 + p * s;
            const double* dq = d2 + p * s;
            const double* cr = c2 + h + p * s;
            const double* dr = d2 + h + p * s;
            for (std::size_t q = 0; q < w; q += L) {
              V a0 = load<V>(r0 + 2 * q), b0 = load<V>(r0 + 2 * q + L);
              V a1 = load<V>(r1 + 2 * q), b1 = load<V>(r1 + 2 * q + L);
              V a2 = load<V>(r2 + 2 * q), b2 = load<V>(r2 + 2 * q + L);
              V a3 = load<V>(r3 + 2 * q), b3 = load<V>(r3 + 2 * q + L);
              const V cj = load<V>(cp + q), dj = load<V>(dp + q);
              four_rows<Inverse>(a0, b0, a1, b1, a2, b2, a3, b3, cj, dj, load<V>(cq + q), load<V>(dq + q),
                                 load<V>(cr + q), load<V>(dr + q));
              store(r0 + 2 * q, a0), store(r0 + 2 * q + L, b0), store(r1 + 2 * q, a1), store(r1 + 2 * q + L, b1);
              store(r2 + 2 * q, a2), store(r2 + 2 * q + L, b2), store(r3 + 2 * q, a3), store(r3 + 2 * q + L, b3);
            }
          }
        }
      }
      for (std::size_t m = 0; m < rows; ++m) {
        const double* row = local + 2 * w * m;
        const std::size_t at = o + m * s;
        for (std::size_t q = 0; q < w; q += L) to.put(at + q, load<V>(row + 2 * q), load<V>(row + 2 * q + L));
      }
    }
  }
}

// Stages of half-size s and 2s (s a multiple of `out_width`) from the
// working list to the caller's lists. The results of `out_width` columns of
// the four rows gather in a local list and go out a row at a time: the
// caller's two lists take runs instead of eight streams, which may share a
// cache set with the rows being read.
constexpr std::size_t out_width = 128;

template <bool Inverse, class V>
[[gnu::always_inline]] inline void work_pair_out(Work<V> from, Caller<V> to, std::size_t n, std::size_t s,
                                                 const double* sc, const double* ss) {
  constexpr std::size_t w = out_width, L = lanes<V>;
  alignas(64) double local[4 * 2 * w];
  const Work<V> mine = work_at<V>(local);
  const double *c1 = sc + s - 1, *d1 = ss + s - 1, *c2 = sc + 2 * s - 1, *d2 = ss + 2 * s - 1;
  for (std::size_t b = 0; b < n; b += 4 * s) {
    for (std::size_t j = 0; j < s; j += w) {
      for (std::size_t q = 0; q < w; q += L) {
        const std::size_t p = b + j + q, t = j + q;
        V a0 = from.load_re(p), b0 = from.load_im(p), a1 = from.load_re(p + s), b1 = from.load_im(p + s);
        V a2 = from.load_re(p + 2 * s), b2 = from.load_im(p + 2 * s);
        V a3 = from.load_re(p + 3 * s), b3 = from.load_im(p + 3 * s);
        const V ct = load<V>(c1 + t), dt = load<V>(d1 + t);
        four_rows<Inverse>(a0, b0, a1, b1, a2, b2, a3, b3, ct, dt, load<V>(c2 + t), load<V>(d2 + t),
                           load<V>(c2 + s + t), load<V>(d2 + s + t));
        mine.put(q, a0, b0), mine.put(w + q, a1, b1), mine.put(2 * w + q, a2, b2), mine.put(3 * w + q, a3, b3);
      }
      for (std::size_t m = 0; m < 4; ++m)
        for (std::size_t q = 0; q < w; q += L)
          to.put(b + j + m * s + q, mine.load_re(m * w + q), mine.load_im(m * w + q));
    }
  }
}

// The whole transform from the caller's lists through the working list
// (2n doubles, 64-byte aligned) back to the caller's lists.
template <bool Inverse, class V>
[[gnu::always_inline]] inline void through(double* re, double* im, double* work, std::size_t n,
                                           const std::uint32_t* bitrev, const double* sc, const double* ss) {
  const Work<V> w = work_at<V>(work);
  const Caller<V> out{re, im};
  first_three<Inverse>(re, im, w, n, bitrev, sc, ss);
  if (n < direct_limit) {
    work_stages<Inverse>(w, n, 8, n, sc, ss, &out);
    return;
  }
  if (n == direct_limit) {
    work_stages<Inverse>(w, n, 8, n / 4, sc, ss, nullptr);
    work_pair_out<Inverse>(w, out, n, n / 4, sc, ss);
    return;
  }
  for (std::size_t b = 0; b < n; b += cache_block)
    work_stages<Inverse>(work_at<V>(work + Work<V>::at(b)), cache_block, 8, cache_block, sc, ss, nullptr);
  unsigned left = static_cast<unsigned>(std::countr_zero(n / cache_block));
  // Passes of equal depth where they can be.
  const unsigned passes = (left + work_column_stages<V> - 1) / work_column_stages<V>;
  std::size_t s = cache_block;
  for (unsigned pass = 0; pass < passes; ++pass) {
    const unsigned k = (left + (passes - pass) - 1) / (passes - pass);
    if (k == 2 && pass + 1 == passes)
      work_pair_out<Inverse>(w, out, n, s, sc, ss);
    else if (k == 2)
      work_pair<Inverse>(w, w, n, s, sc + s - 1, ss + s - 1, sc + 2 * s - 1, ss + 2 * s - 1);
    else if (pass + 1 == passes)
      work_columns<Inverse>(w, out, n, s, k, sc, ss);
    else
      work_columns<Inverse>(w, w, n, s, k, sc, ss);
    s <<= k;
    left -= k;
  }
}

VORN_TARGET_CLONES void through_forward(double* re, double* im, double* work, std::size_t n,
                                        const std::uint32_t* bitrev, const double* sc, const double* ss) {
  through<false, V4>(re, im, work, n, bitrev, sc, ss);
}
VORN_TARGET_CLONES void through_inverse(double* re, double* im, double* work, std::size_t n,
                                        const std::uint32_t* bitrev, const double* sc, const double* ss) {
  through<true, V4>(re, im, work, n, bitrev, sc, ss);
}

// The same passes on eight lanes, for cores with AVX-512: half the
// instructions for the same butterflies, and registers enough for a pass of
// three stages.
VORN_AVX512 void through_forward_wide(double* re, double* im, double* work, std::size_t n,
                                      const std::uint32_t* bitrev, const double* sc, const double* ss) {
  through<false, V8>(re, im, work, n, bitrev, sc, ss);
}
VORN_AVX512 void through_inverse_wide(double* re, double* im, double* work, std::size_t n,
                                      const std::uint32_t* bitrev, const double* sc, const double* ss) {
  through<true, V8>(re, im, work, n, bitrev, sc, ss);
}

// Eight rows of eight lanes need 64 points.
constexpr std::size_t wide_from = 64;

// A read of the CPU model the runtime fills in at start-up.
bool wide_lanes() { return __builtin_cpu_supports("avx512f"); }

// Working space. A fresh buffer of a large transform's size comes from mmap
// and faults in every page on every call, so each thread keeps one per use up
// to `kept_scratch` doubles; larger ones are allocated per call, where the
// transform's own cost dwarfs the faults. The kept size holds the note
// spectra's 131072 points with their gap. Buffers start on a cache line.
constexpr std::size_t kept_scratch = (std::size_t{1} << 18) + list_gap;

// `power`'s lists and the transform's working list are kept apart.
enum class Use { frame, work };

template <Use U>
class Scratch {
 public:
  explicit Scratch(std::size_t count) {
    constexpr std::size_t line = 8;
    thread_local std::vector<double> kept;
    double* p;
    if (count <= kept_scratch) {
      if (kept.size() < count + line) kept.resize(count + line);
      p = kept.data();
    } else {
      own_ = std::make_unique_for_overwrite<double[]>(count + line);
      p = own_.get();
    }
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    data_ = p + (((64 - at % 64) % 64) / sizeof(double));
  }
  double* data() const { return data_; }

 private:
  std::unique_ptr<double[]> own_;
  double* data_ = nullptr;
};

// Sizes from `through_from` up to `through_limit` run through the working
// list, which the kept scratch holds; larger ones stay in place rather than
// allocate, and fault in, a list of their size on every call. On eight lanes
// the working list pays up to `wide_through_limit` even allocated per call
// (262144 and 524288 points about 1.4 times faster than in place): once one
// such block has been freed, malloc serves the next from its heap, without
// faults.
constexpr std::size_t through_from = 32;
constexpr std::size_t through_limit = std::size_t{1} << 17;
constexpr std::size_t wide_through_limit = std::size_t{1} << 20;

template <bool Inverse>
void transform(double* re, double* im, std::size_t n, std::span<const std::pair<std::uint32_t, std::uint32_t>> swaps,
               const std::uint32_t* bitrev, const double* sc, const double* ss, bool wide = true) {
  const bool eight = wide && n >= wide_from && n <= wide_through_limit && wide_lanes();
  if (n < through_from) {
    for (const auto& [i, j] : swaps) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
    (Inverse ? butterflies_inverse : butterflies_forward)(re, im, n, sc, ss);
  } else if (eight || n <= through_limit) {
    const Scratch<Use::work> work(2 * n);
    if (eight)
      (Inverse ? through_inverse_wide : through_forward_wide)(re, im, work.data(), n, bitrev, sc, ss);
    else
      (Inverse ? through_inverse : through_forward)(re, im, work.data(), n, bitrev, sc, ss);
  } else {
    (Inverse ? in_place_inverse : in_place_forward)(re, im, n, bitrev, sc, ss);
  }
  if constexpr (Inverse) scale(re, im, n, 1.0 / static_cast<double>(n));
}

}  // namespace

std::size_t next_pow2(std::size_t n) {
  if (n <= 1) return 1;
  if (n > (std::numeric_limits<std::size_t>::max() >> 1) + 1) return (std::numeric_limits<std::size_t>::max() >> 1) + 1;
  return std::bit_ceil(n);
}

Fft Fft::create(std::size_t n) {
  VORN_INVARIANT(n >= 2 && std::has_single_bit(n) && n <= (std::size_t{1} << 31), "FFT size is not a power of two");
  Fft f;
  f.n_ = n;
  f.cos_.resize(n / 2);
  f.sin_.resize(n / 2);
  const double dn = static_cast<double>(n);
  for (std::size_t k = 0; k < n / 2; ++k) {
    const double angle = -2.0 * pi * static_cast<double>(k) / dn;
    f.cos_[k] = std::cos(angle);
    f.sin_[k] = std::sin(angle);
  }
  const unsigned bits = static_cast<unsigned>(std::countr_zero(n));
  f.bitrev_.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // i's reversal is its half's, shifted, with i's lowest bit on top.
    const std::uint32_t r = i == 0 ? 0u
                                   : (f.bitrev_[i >> 1] >> 1) |
                                         (static_cast<std::uint32_t>(i & 1u) << (bits - 1));
    f.bitrev_[i] = r;
    if (i < r) f.swaps_.emplace_back(static_cast<std::uint32_t>(i), r);
  }
  f.stage_cos_.resize(n - 1);
  f.stage_sin_.resize(n - 1);
  for (std::size_t h = 1; h < n; h *= 2) {
    const std::size_t stride = n / (2 * h);
    for (std::size_t j = 0; j < h; ++j) {
      f.stage_cos_[h - 1 + j] = f.cos_[j * stride];
      f.stage_sin_[h - 1 + j] = f.sin_[j * stride];
    }
  }
  return f;
}

std::shared_ptr<const Fft> Fft::shared(std::size_t n) {
  if (n > shared_limit) return std::make_shared<const Fft>(create(n));
  static std::mutex mutex;
  static std::map<std::size_t, std::shared_ptr<const Fft>> plans;
  const std::scoped_lock lock(mutex);
  auto& plan = plans[n];
  if (!plan) plan = std::make_shared<const Fft>(create(n));
  return plan;
}

void Fft::run(std::span<double> re, std::span<double> im, bool inverse) const {
  VORN_INVARIANT(re.size() == n_ && im.size() == n_, "FFT lists differ from the plan's size");
  if (inverse)
    transform<true>(re.data(), im.data(), n_, swaps_, bitrev_.data(), stage_cos_.data(), stage_sin_.data());
  else
    transform<false>(re.data(), im.data(), n_, swaps_, bitrev_.data(), stage_cos_.data(), stage_sin_.data());
}

void Fft::run_four_lanes(std::span<double> re, std::span<double> im, bool inverse) const {
  VORN_INVARIANT(re.size() == n_ && im.size() == n_, "FFT lists differ from the plan's size");
  if (inverse)
    transform<true>(re.data(), im.data(), n_, swaps_, bitrev_.data(), stage_cos_.data(), stage_sin_.data(), false);
  else
    transform<false>(re.data(), im.data(), n_, swaps_, bitrev_.data(), stage_cos_.data(), stage_sin_.data(), false);
}

std::vector<double> Fft::power(std::span<const double> window, std::span<const double> frame) const {
  const std::size_t len = std::min({window.size(), frame.size(), n_});
  std::vector<double> out(n_ / 2 + 1);
  if (n_ < 16) {
    std::vector<double> re(n_, 0.0), im(n_, 0.0);
    for (std::size_t i = 0; i < len; ++i) re[i] = window[i] * frame[i];
    forward(re, im);
    for (std::size_t k = 0; k < out.size(); ++k) out[k] = re[k] * re[k] + im[k] * im[k];
    return out;
  }
  const Scratch<Use::frame> scratch(2 * n_ + list_gap);
  double* const re = scratch.data();
  double* const im = re + n_ + list_gap;
  for (std::size_t i = 0; i < len; ++i) re[i] = window[i] * frame[i];
  std::fill(re + len, re + n_, 0.0);
  std::fill(im, im + n_, 0.0);
  transform<false>(re, im, n_, swaps_, bitrev_.data(), stage_cos_.data(), stage_sin_.data());
  for (std::size_t k = 0; k < out.size(); ++k) out[k] = re[k] * re[k] + im[k] * im[k];
  return out;
}

std::vector<double> hann(std::size_t n) {
  std::vector<double> w(n);
  const double dn = static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / dn);
  return w;
}

std::vector<double> blackman_harris(std::size_t n) {
  std::vector<double> w(n);
  const double dn = static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = static_cast<double>(i) / dn;
    w[i] = 0.35875 - 0.48829 * std::cos(2.0 * pi * x) + 0.14128 * std::cos(4.0 * pi * x) -
           0.01168 * std::cos(6.0 * pi * x);
  }
  return w;
}

std::vector<double> smooth(std::span<const double> values, std::size_t window) {
  const std::size_t n = values.size();
  const std::size_t w = std::max<std::size_t>(window, 1);
  const std::size_t half = w / 2;
  std::vector<double> prefix(n + 1, 0.0);
  for (std::size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + values[i];
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t lo = i > half ? i - half : 0;
    const std::size_t hi = std::min(n, i + w - half);
    out[i] = (prefix[hi] - prefix[lo]) / static_cast<double>(hi - lo);
  }
  return out;
}

double quantile(std::span<const double> values, double q) {
  std::vector<double> v;
  v.reserve(values.size());
  for (double x : values)
    if (!std::isnan(x)) v.push_back(x);
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  q = std::isnan(q) ? 0.0 : std::clamp(q, 0.0, 1.0);
  const double p = static_cast<double>(v.size() - 1) * q;
  const std::size_t i = vorn_base::to_usize(std::floor(p));
  const double f = p - static_cast<double>(i);
  // Selection instead of a full sort: only the i-th and the next value matter.
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  const double vi = v[i];
  if (i + 1 < v.size()) {
    const double next = *std::min_element(v.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.end());
    return f * next + (1.0 - f) * vi;
  }
  return vi;
}

double median(std::span<const double> values) { return quantile(values, 0.5); }

Line line_fit(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = std::min(x.size(), y.size());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (n < 2) return {nan, nan, 0.0};
  double mx = 0, my = 0;
  for (std::size_t i = 0; i < n; ++i) mx += x[i], my += y[i];
  mx /= static_cast<double>(n);
  my /= static_cast<double>(n);
  double sxx = 0, sxy = 0, syy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = x[i] - mx, dy = y[i] - my;
    sxx += dx * dx;
    sxy += dx * dy;
    syy += dy * dy;
  }
  if (!(sxx > 0)) return {nan, my, 0.0};
  const double slope = sxy / sxx;
  return {slope, my - mx * slope, syy > 0 ? sxy / std::sqrt(syy * sxx) : 1.0};
}

std::optional<std::vector<double>> least_squares(std::span<const std::vector<double>> basis,
                                                 std::span<const double> y) {
  const std::size_t k = basis.size();
  std::vector<std::vector<double>> a(k, std::vector<double>(k, 0.0));
  std::vector<double> b(k, 0.0);
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = i; j < k; ++j) {
      const std::size_t len = std::min(basis[i].size(), basis[j].size());
      double s = 0;
      for (std::size_t t = 0; t < len; ++t) s += basis[i][t] * basis[j][t];
      a[i][j] = a[j][i] = s;
    }
    const std::size_t len = std::min(basis[i].size(), y.size());
    double s = 0;
    for (std::size_t t = 0; t < len; ++t) s += basis[i][t] * y[t];
    b[i] = s;
  }
  return solve(std::move(a), std::move(b));
}

std::optional<std::vector<double>> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t e = 0; e < n; ++e) {
    std::size_t m = e;
    double best = -1.0;
    for (std::size_t r = e; r < n; ++r) {
      const double v = std::abs(a[r][e]);
      if (v >= best) best = v, m = r;  // the last of equal magnitudes wins
    }
    if (!(best >= 1e-300)) return std::nullopt;
    std::swap(a[e], a[m]);
    std::swap(b[e], b[m]);
    for (std::size_t r = e + 1; r < n; ++r) {
      const double f = a[r][e] / a[e][e];
      for (std::size_t k = e; k < n; ++k) a[r][k] -= f * a[e][k];
      b[r] -= f * b[e];
    }
  }
  std::vector<double> x(n, 0.0);
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t k = i + 1; k < n; ++k) s -= a[i][k] * x[k];
    x[i] = s / a[i][i];
  }
  return x;
}

Vertex parabolic(std::span<const double> values, std::size_t i) {
  if (i >= values.size()) return {0.0, std::numeric_limits<double>::quiet_NaN()};
  if (i == 0 || i + 1 >= values.size()) return {0.0, values[i]};
  const double a = values[i - 1], b = values[i], c = values[i + 1];
  const double d = a - 2.0 * b + c;
  if (std::abs(d) < 1e-12) return {0.0, b};
  const double offset = std::clamp(0.5 * (a - c) / d, -0.5, 0.5);
  return {offset, b - 0.25 * (a - c) * offset};
}

namespace {

double bessel_i0(double z) {
  double sum = 1.0, term = 1.0;
  const double half = z / 2.0;
  for (int k = 1; k < 1000; ++k) {
    const double f = half / static_cast<double>(k);
    term *= f * f;
    sum += term;
    if (!(term > 1e-12 * sum)) break;
  }
  return sum;
}

VORN_TARGET_CLONES double resample_one(const double* __restrict x, std::size_t len, const double* __restrict table,
                                       std::size_t table_len, double c, std::size_t w) {
  const double fc = std::floor(c);
  const std::int64_t base = static_cast<std::int64_t>(fc);
  const std::int64_t first = std::max<std::int64_t>(base - static_cast<std::int64_t>(w), 0);
  const std::int64_t last =
      std::min<std::int64_t>(base + static_cast<std::int64_t>(w) + 1, static_cast<std::int64_t>(len) - 1);
  double sum = 0.0;
  for (std::int64_t j = first; j <= last; ++j) {
    const double g = std::abs(c - static_cast<double>(j)) * 512.0;
    const std::size_t k = static_cast<std::size_t>(g);
    if (k + 1 >= table_len) continue;
    const double u = g - static_cast<double>(k);
    sum += x[j] * (u * table[k + 1] + (1.0 - u) * table[k]);
  }
  return sum;
}

}  // namespace

std::vector<double> resample(std::span<const double> x, double from, double to) {
  if (std::abs(from - to) < 1e-9) return {x.begin(), x.end()};
  if (!(from > 0) || !(to > 0) || !std::isfinite(from) || !std::isfinite(to)) return {};
  const double step = from / to;
  const double fc = 0.97 * std::min(to / from, 1.0);
  const double half = 32.0 / fc;
  const double beta = 9.0;
  const double i0_beta = bessel_i0(beta);
  const std::size_t table_len = vorn_base::to_usize(std::ceil(half * 512.0)) + 2;
  std::vector<double> table(table_len, 0.0);
  table[0] = fc;  // the sinc is 1 at t = 0, times the cutoff's gain
  for (std::size_t k = 1; k < table_len; ++k) {
    const double t = static_cast<double>(k) / 512.0;
    if (t >= half) continue;
    const double a = pi * t * fc;
    const double r = t / half;
    table[k] = std::sin(a) / a * fc * bessel_i0(beta * std::sqrt(std::max(1.0 - r * r, 0.0))) / i0_beta;
  }
  const std::size_t out_len = vorn_base::to_usize(std::floor(static_cast<double>(x.size()) / step));
  std::vector<double> out(out_len);
  const std::size_t w = vorn_base::to_usize(std::ceil(half));
  for (std::size_t o = 0; o < out_len; ++o)
    out[o] = resample_one(x.data(), x.size(), table.data(), table_len, static_cast<double>(o) * step, w);
  return out;
}

Biquad Biquad::high_pass(double hz, double rate, double q) {
  const double w = 2.0 * pi * hz / rate;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * q);
  const double k = 1.0 + alpha;
  Biquad s;
  s.b0 = (1.0 + cw) / 2.0 / k;
  s.b1 = -(1.0 + cw) / k;
  s.b2 = s.b0;
  s.a1 = -2.0 * cw / k;
  s.a2 = (1.0 - alpha) / k;
  return s;
}

Biquad Biquad::low_pass(double hz, double rate, double q) {
  const double w = 2.0 * pi * hz / rate;
  const double cw = std::cos(w);
  const double alpha = std::sin(w) / (2.0 * q);
  const double k = 1.0 + alpha;
  Biquad s;
  s.b0 = (1.0 - cw) / 2.0 / k;
  s.b1 = (1.0 - cw) / k;
  s.b2 = s.b0;
  s.a1 = -2.0 * cw / k;
  s.a2 = (1.0 - alpha) / k;
  return s;
}

std::vector<double> Biquad::run(std::span<const double> input) {
  std::vector<double> out(input.size());
  Biquad s = *this;  // a local copy keeps the state in registers
  for (std::size_t i = 0; i < input.size(); ++i) out[i] = s.step(input[i]);
  z1 = s.z1;
  z2 = s.z2;
  return out;
}

void filter_bands(std::span<const double> left, std::span<const double> right, std::span<const Response> responses,
                  double rate, const BandStep& step) {
  const std::size_t half = vorn_base::to_usize(std::floor(rate / 2.0));
  const std::size_t len = left.size();
  const std::size_t want = len + 2 * half;
  const std::size_t n = want < 2 ? 4096 : std::clamp<std::size_t>(next_pow2(want), 4096, 524288);
  const std::size_t hop = n > 2 * half ? n - 2 * half : 1;
  const auto plan = Fft::shared(n);
  const Fft& fft = *plan;
  std::vector<std::vector<double>> gains(responses.size(), std::vector<double>(n / 2 + 1));
  for (std::size_t b = 0; b < responses.size(); ++b)
    for (std::size_t k = 0; k <= n / 2; ++k)
      gains[b][k] = responses[b](static_cast<double>(k) * rate / static_cast<double>(n));
  // Every block's forward spectrum is kept, so that only one band's output
  // lives at a time: a long recording's bands together would take seven times
  // its size. Where the blocks overlap so much that their spectra would take
  // more than the bands, each block is transformed again for every band.
  std::vector<std::size_t> starts;
  for (std::size_t s = 0; s < len; s += hop) starts.push_back(s);
  const bool keep = starts.size() * n <= std::max<std::size_t>(responses.size(), 1) * std::max<std::size_t>(len, n);
  const auto forward = [&](std::size_t s, std::vector<double>& re, std::vector<double>& im) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t at = static_cast<std::int64_t>(s) - static_cast<std::int64_t>(half) + static_cast<std::int64_t>(i);
      const bool inside = at >= 0 && static_cast<std::size_t>(at) < len;
      re[i] = inside ? left[static_cast<std::size_t>(at)] : 0.0;
      im[i] = inside && static_cast<std::size_t>(at) < right.size() ? right[static_cast<std::size_t>(at)] : 0.0;
    }
    fft.forward(re, im);
  };
  std::vector<std::vector<double>> spectra_re(keep ? starts.size() : 1, std::vector<double>(n)), spectra_im = spectra_re;
  if (keep)
    for (std::size_t j = 0; j < starts.size(); ++j) forward(starts[j], spectra_re[j], spectra_im[j]);
  std::vector<double> br(n), bi(n);
  for (std::size_t b = 0; b < responses.size(); ++b) {
    std::vector<double> out_l(len, 0.0), out_r(len, 0.0);
    const auto& g = gains[b];
    for (std::size_t j = 0; j < starts.size(); ++j) {
      if (!keep) forward(starts[j], spectra_re[0], spectra_im[0]);
      const auto& re = spectra_re[keep ? j : 0];
      const auto& im = spectra_im[keep ? j : 0];
      for (std::size_t i = 0; i < n; ++i) {
        const double gain = i <= n / 2 ? g[i] : g[n - i];
        br[i] = re[i] * gain;
        bi[i] = im[i] * gain;
      }
      fft.run(br, bi, true);
      const std::size_t s = starts[j], count = std::min(hop, len - s);
      for (std::size_t i = 0; i < count && half + i < n; ++i) {
        out_l[s + i] = br[half + i];
        out_r[s + i] = bi[half + i];
      }
    }
    step(b, out_l, out_r);
  }
}

}  // namespace vorn_instrument_lab::capture::dsp
