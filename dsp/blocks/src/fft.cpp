// Stockham auto-sorting FFT: radix-4 levels (one radix-2 level last for odd
// powers of two), ping-ponging between the data and the scratch. Every level
// reads and writes unit-stride runs, so no bit reversal is needed, and the
// loops run eight lanes at a time in explicit vectors, sixteen on machines
// with AVX-512. The first two levels share a pass through registers (from 128
// points), and so do the last two (from 256 points; sixteen lanes wide only
// to 1024 points, beyond which that pair spills and two passes measured
// faster) or the last radix-4 and the radix-2 level, and above 4096 points
// the levels between them pair up as well: fewer trips through memory, which
// is what bounds a transform once its data and scratch outgrow the
// first-level cache (up to 4096 points, pairing them measured slower: the
// pair spills registers). At 2048 and 4096 points the levels from stride 64
// on run by column groups through a buffer that stays in that cache instead.
// Where the pass count is odd the last pass runs in place (it reads every
// element it writes first), so no copy is needed. Each output element is
// computed the same way whatever the pass grouping, order or vector width,
// so results repeat bit for bit.
#include "dsp/blocks/src/fft.h"

#include <bit>
#include <cmath>
#include <new>
#include <numbers>
#include <utility>

#include "base/src/target_clones.h"

// ThreadSanitizer builds keep to the load-time clones (see target_clones.h).
#if defined(__SANITIZE_THREAD__)
#define VORN_FFT_WIDE 0
#else
#define VORN_FFT_WIDE 1
#endif

// Clang refuses an alignment on a function with target clones.
#if defined(__clang__)
#define VORN_FFT_LINE_ALIGNED
#else
#define VORN_FFT_LINE_ALIGNED [[gnu::aligned(64)]]
#endif

namespace vorn_dsp::fft {
namespace {

// A level's twiddles come in groups of sixteen butterflies (the whole level
// when it has fewer): per group, the six runs w^p, w^2p, w^3p (re, im) one
// after another. One stream per level instead of six keeps the first passes, which
// already read eight runs a power of two apart, clear of cache set conflicts.
constexpr std::size_t group = 16;
// q is a power of two, so the group's start needs no division.
constexpr std::size_t twiddle_at(std::size_t q, std::size_t p, std::size_t j) noexcept {
  const std::size_t g = q < group ? q : group;
  return (p & ~(g - 1)) * 6 + j * g + (p & (g - 1));
}

typedef float Lanes __attribute__((vector_size(16)));
typedef float Octets __attribute__((vector_size(32)));
typedef float Sixteens __attribute__((vector_size(64)));

// Unaligned views of the data for whole-vector loads and stores.
template <class V>
struct Unaligned {
  typedef V type __attribute__((aligned(4), may_alias));
};
template <>
struct Unaligned<float> {
  typedef float type;
};

// By reference: passing an eight-lane vector by value would depend on the
// target's calling convention.
template <class V>
[[gnu::always_inline]] inline void load_to(V& v, const float* p) noexcept {
  v = *reinterpret_cast<const typename Unaligned<V>::type*>(p);
}
template <class V>
[[gnu::always_inline]] inline void store_from(float* p, const V& v) noexcept {
  *reinterpret_cast<typename Unaligned<V>::type*>(p) = v;
}

// One radix-4 butterfly on x[0..3] (a, b, c, d); y[1..3] leave multiplied by
// the twiddles t (re, im of w^p, w^2p, w^3p), shared by every lane (T = float)
// or given per lane (T = V). V is a float or a vector.
template <class V, class T>
[[gnu::always_inline]] inline void butterfly(const V* xr, const V* xi, const T* t, V* yr, V* yi) noexcept {
  const V s0r = xr[0] + xr[2], s0i = xi[0] + xi[2];
  const V d0r = xr[0] - xr[2], d0i = xi[0] - xi[2];
  const V s1r = xr[1] + xr[3], s1i = xi[1] + xi[3];
  const V d1r = xr[1] - xr[3], d1i = xi[1] - xi[3];
  // (a - c) - i(b - d) and (a - c) + i(b - d)
  const V u1r = d0r + d1i, u1i = d0i - d1r;
  const V u3r = d0r - d1i, u3i = d0i + d1r;
  const V u2r = s0r - s1r, u2i = s0i - s1i;
  yr[0] = s0r + s1r;
  yi[0] = s0i + s1i;
  yr[1] = u1r * t[0] - u1i * t[1];
  yi[1] = u1r * t[1] + u1i * t[0];
  yr[2] = u2r * t[2] - u2i * t[3];
  yi[2] = u2r * t[3] + u2i * t[2];
  yr[3] = u3r * t[4] - u3i * t[5];
  yi[3] = u3r * t[5] + u3i * t[4];
}

// A level of stride s (a multiple of V's width) and q butterflies: butterfly p
// reads x[s p + k + m s q] and writes y[4 s p + j s + k] for every k below s.
// With q = 1 it may run in place: each run is read whole before it is
// written.
template <class V>
[[gnu::always_inline]] inline void level(const float* xr, const float* xi, float* yr, float* yi, std::size_t s,
                                         std::size_t q, const float* tw) noexcept {
  constexpr std::size_t lanes = sizeof(V) / sizeof(float);
  for (std::size_t p = 0; p < q; ++p) {
    float t[6];
    for (std::size_t j = 0; j < 6; ++j) t[j] = tw[twiddle_at(q, p, j)];
    for (std::size_t k = 0; k < s; k += lanes) {
      V ar[4], ai[4], br[4], bi[4];
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m)
        load_to(ar[m], xr + s * p + k + m * s * q), load_to(ai[m], xi + s * p + k + m * s * q);
      butterfly(ar, ai, t, br, bi);
#pragma GCC unroll 4
      for (std::size_t j = 0; j < 4; ++j)
        store_from(yr + 4 * s * p + j * s + k, br[j]), store_from(yi + 4 * s * p + j * s + k, bi[j]);
    }
  }
}

// The first two levels in one pass (n / 16 a multiple of 8): group p (below
// n / 16) runs first-level butterflies p + m n / 16 and then second-level
// butterfly p, eight groups side by side, and writes z[16p .. 16p + 15]; the
// outputs are transposed into rows.
[[gnu::always_inline]] inline void first_two_levels(const float* xr, const float* xi, float* __restrict zr,
                                                    float* __restrict zi, std::size_t q, const float* tw) noexcept {
  const std::size_t q4 = q / 4;
  const float* tw2 = tw + 6 * q;
  for (std::size_t p = 0; p < q4; p += 8) {
    // mr[j][m]: output j of first-level butterflies p + m q / 4 (lanes p ..).
    Octets mr[4][4], mi[4][4];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m) {
      Octets ar[4], ai[4], br[4], bi[4], t[6];
      const std::size_t p1 = p + m * q4;
#pragma GCC unroll 4
      for (std::size_t l = 0; l < 4; ++l) load_to(ar[l], xr + p1 + l * q), load_to(ai[l], xi + p1 + l * q);
#pragma GCC unroll 6
      for (std::size_t j = 0; j < 6; ++j) load_to(t[j], tw + twiddle_at(q, p1, j));
      butterfly(ar, ai, t, br, bi);
#pragma GCC unroll 4
      for (std::size_t j = 0; j < 4; ++j) mr[j][m] = br[j], mi[j][m] = bi[j];
    }
    Octets t2[6];
#pragma GCC unroll 6
    for (std::size_t j = 0; j < 6; ++j) load_to(t2[j], tw2 + twiddle_at(q4, p, j));
    // o[i][v]: output i of second-level butterfly p, lane v of its run.
    Octets or_[4][4], oi[4][4];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < 4; ++v) {
      Octets br[4], bi[4];
      butterfly(mr[v], mi[v], t2, br, bi);
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) or_[i][v] = br[i], oi[i][v] = bi[i];
    }
    for (auto* o : {or_, oi}) {
      float* z = o == or_ ? zr : zi;
      // rows[i][l]: for groups p + l and p + l + 4, output i's four lanes.
      Octets rows[4][4];
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) {
        const Octets t0 = __builtin_shufflevector(o[i][0], o[i][1], 0, 8, 1, 9, 4, 12, 5, 13);
        const Octets t1 = __builtin_shufflevector(o[i][0], o[i][1], 2, 10, 3, 11, 6, 14, 7, 15);
        const Octets t2v = __builtin_shufflevector(o[i][2], o[i][3], 0, 8, 1, 9, 4, 12, 5, 13);
        const Octets t3 = __builtin_shufflevector(o[i][2], o[i][3], 2, 10, 3, 11, 6, 14, 7, 15);
        rows[i][0] = __builtin_shufflevector(t0, t2v, 0, 1, 8, 9, 4, 5, 12, 13);
        rows[i][1] = __builtin_shufflevector(t0, t2v, 2, 3, 10, 11, 6, 7, 14, 15);
        rows[i][2] = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
        rows[i][3] = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
      }
#pragma GCC unroll 4
      for (std::size_t l = 0; l < 4; ++l) {
        store_from(z + 16 * (p + l), Octets(__builtin_shufflevector(rows[0][l], rows[1][l], 0, 1, 2, 3, 8, 9, 10, 11)));
        store_from(z + 16 * (p + l) + 8, Octets(__builtin_shufflevector(rows[2][l], rows[3][l], 0, 1, 2, 3, 8, 9, 10, 11)));
        store_from(z + 16 * (p + l + 4), Octets(__builtin_shufflevector(rows[0][l], rows[1][l], 4, 5, 6, 7, 12, 13, 14, 15)));
        store_from(z + 16 * (p + l + 4) + 8, Octets(__builtin_shufflevector(rows[2][l], rows[3][l], 4, 5, 6, 7, 12, 13, 14, 15)));
      }
    }
  }
}

// One stage of a 16 x 16 transpose: rows r and r + d (r & d clear) trade the
// lanes whose bit d differs from the row's, which swaps bit d of row and lane.
template <std::size_t d, std::size_t... l>
[[gnu::always_inline]] inline void trade(Sixteens& a, Sixteens& b, std::index_sequence<l...>) noexcept {
  const Sixteens lo = __builtin_shufflevector(a, b, ((l & d) == 0 ? l : 16 + l - d)...);
  const Sixteens hi = __builtin_shufflevector(a, b, ((l & d) == 0 ? l + d : 16 + l)...);
  a = lo, b = hi;
}
template <std::size_t d>
[[gnu::always_inline]] inline void transpose_stage(Sixteens (&rows)[16]) noexcept {
#pragma GCC unroll 16
  for (std::size_t r = 0; r < 16; ++r)
    if ((r & d) == 0) trade<d>(rows[r], rows[r + d], std::make_index_sequence<16>{});
}

// The first two levels as above, sixteen lanes side by side (n / 16 a
// multiple of 16): row l of the transposed outputs is z[16 (p + l) ..].
[[gnu::always_inline]] inline void first_two_levels_wide(const float* xr, const float* xi, float* __restrict zr,
                                                         float* __restrict zi, std::size_t q,
                                                         const float* tw) noexcept {
  const std::size_t q4 = q / 4;
  const float* tw2 = tw + 6 * q;
  for (std::size_t p = 0; p < q4; p += 16) {
    Sixteens mr[4][4], mi[4][4];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m) {
      Sixteens ar[4], ai[4], br[4], bi[4], t[6];
      const std::size_t p1 = p + m * q4;
#pragma GCC unroll 4
      for (std::size_t l = 0; l < 4; ++l) load_to(ar[l], xr + p1 + l * q), load_to(ai[l], xi + p1 + l * q);
#pragma GCC unroll 6
      for (std::size_t j = 0; j < 6; ++j) load_to(t[j], tw + twiddle_at(q, p1, j));
      butterfly(ar, ai, t, br, bi);
#pragma GCC unroll 4
      for (std::size_t j = 0; j < 4; ++j) mr[j][m] = br[j], mi[j][m] = bi[j];
    }
    Sixteens t2[6];
#pragma GCC unroll 6
    for (std::size_t j = 0; j < 6; ++j) load_to(t2[j], tw2 + twiddle_at(q4, p, j));
    // Row 4i + v: output i of second-level butterfly p, lane v of its run.
    Sixteens or_[16], oi[16];
#pragma GCC unroll 4
    for (std::size_t v = 0; v < 4; ++v) {
      Sixteens br[4], bi[4];
      butterfly(mr[v], mi[v], t2, br, bi);
#pragma GCC unroll 4
      for (std::size_t i = 0; i < 4; ++i) or_[4 * i + v] = br[i], oi[4 * i + v] = bi[i];
    }
    for (auto* o : {&or_, &oi}) {
      transpose_stage<8>(*o);
      transpose_stage<4>(*o);
      transpose_stage<2>(*o);
      transpose_stage<1>(*o);
      float* z = o == &or_ ? zr : zi;
#pragma GCC unroll 16
      for (std::size_t l = 0; l < 16; ++l) store_from(z + 16 * (p + l), (*o)[l]);
    }
  }
}

// Two radix-4 levels in one pass, through registers: the level of stride s
// (q butterflies, s a multiple of V's width) and the level of stride 4s after
// it.
// Group (p, k) runs first-level butterflies p + m q / 4 at offset k, then
// the four second-level butterflies p at offsets k + j s, and writes
// z[16 s p + 4 s i + j s + k]. The runs are long enough for whole vectors, so
// no transpose is needed. With q = 4 these are the last two levels, and each
// group reads every element it writes first, so the pass may run in place.
template <class V>
[[gnu::always_inline]] inline void two_levels(const float* xr, const float* xi, float* zr, float* zi, std::size_t s,
                                       std::size_t q, const float* tw) noexcept {
  constexpr std::size_t lanes = sizeof(V) / sizeof(float);
  const std::size_t q4 = q / 4;
  const float* tw2 = tw + 6 * q;
  for (std::size_t p = 0; p < q4; ++p) {
    float t1[4][6], t2[6];
    for (std::size_t m = 0; m < 4; ++m)
      for (std::size_t j = 0; j < 6; ++j) t1[m][j] = tw[twiddle_at(q, p + m * q4, j)];
    for (std::size_t j = 0; j < 6; ++j) t2[j] = tw2[twiddle_at(q4, p, j)];
    for (std::size_t k = 0; k < s; k += lanes) {
      // mr[j][m]: output j of first-level butterfly p + m q / 4.
      V mr[4][4], mi[4][4];
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m) {
        V ar[4], ai[4], br[4], bi[4];
        const float* ur = xr + s * (p + m * q4) + k;
        const float* ui = xi + s * (p + m * q4) + k;
#pragma GCC unroll 4
        for (std::size_t l = 0; l < 4; ++l) load_to(ar[l], ur + l * s * q), load_to(ai[l], ui + l * s * q);
        butterfly(ar, ai, t1[m], br, bi);
#pragma GCC unroll 4
        for (std::size_t j = 0; j < 4; ++j) mr[j][m] = br[j], mi[j][m] = bi[j];
      }
#pragma GCC unroll 4
      for (std::size_t j = 0; j < 4; ++j) {
        V br[4], bi[4];
        butterfly(mr[j], mi[j], t2, br, bi);
#pragma GCC unroll 4
        for (std::size_t i = 0; i < 4; ++i)
          store_from(zr + 16 * s * p + 4 * s * i + j * s + k, br[i]),
              store_from(zi + 16 * s * p + 4 * s * i + j * s + k, bi[i]);
      }
    }
  }
}

// A level on whole vectors ("elements"): butterfly (p, k), k below s, reads
// element s p + k + m s q of x and writes element 4 s p + j s + k of y,
// element a of x lying at x + xs a.
template <class V>
[[gnu::always_inline]] inline void level_elements(const float* xr, const float* xi, std::size_t xs, float* yr,
                                                  float* yi, std::size_t ys, std::size_t s, std::size_t q,
                                                  const float* tw) noexcept {
  for (std::size_t p = 0; p < q; ++p) {
    float t[6];
    for (std::size_t j = 0; j < 6; ++j) t[j] = tw[twiddle_at(q, p, j)];
    for (std::size_t k = 0; k < s; ++k) {
      V ar[4], ai[4], br[4], bi[4];
#pragma GCC unroll 4
      for (std::size_t m = 0; m < 4; ++m)
        load_to(ar[m], xr + xs * (s * p + k + m * s * q)), load_to(ai[m], xi + xs * (s * p + k + m * s * q));
      butterfly(ar, ai, t, br, bi);
#pragma GCC unroll 4
      for (std::size_t j = 0; j < 4; ++j)
        store_from(yr + ys * (4 * s * p + j * s + k), br[j]), store_from(yi + ys * (4 * s * p + j * s + k), bi[j]);
    }
  }
}

// The last three levels of 4096 points, from stride 64. The runs k in
// [c, c + w) (w the vector's width, c a multiple of it) of each of these
// levels read only the same runs of the level before, so each such column
// group of 64 vectors runs all three levels in turn through a buffer that
// stays in the first-level cache, instead of three passes over data and
// scratch that do not fit in it. The group reads all of its elements before
// it writes, so the data's arrays are both its input and its output.
template <class V>
[[gnu::always_inline]] inline void last_three_by_columns(float* re, float* im, float* buffer,
                                                         const float* tw) noexcept {
  constexpr std::size_t w = sizeof(V) / sizeof(float);
  float* ar = buffer;
  float* ai = buffer + 64 * w;
  float* br = buffer + 128 * w;
  float* bi = buffer + 192 * w;
  const float* tw4 = tw + 6 * 16;
  const float* tw5 = tw4 + 6 * 4;
  for (std::size_t c = 0; c < 64; c += w) {
    level_elements<V>(re + c, im + c, 64, ar, ai, w, 1, 16, tw);
    level_elements<V>(ar, ai, w, br, bi, w, 4, 4, tw4);
    level_elements<V>(br, bi, w, re + c, im + c, 64, 16, 1, tw5);
  }
}

// radix8_last on whole vectors: element a of x at x + xs a, of y at y + ys a.
template <class V>
[[gnu::always_inline]] inline void radix8_last_elements(const float* xr, const float* xi, std::size_t xs, float* yr,
                                                        float* yi, std::size_t ys, std::size_t s,
                                                        const float* tw) noexcept {
  float t0[6], t1[6];
  for (std::size_t j = 0; j < 6; ++j) t0[j] = tw[twiddle_at(2, 0, j)], t1[j] = tw[twiddle_at(2, 1, j)];
  for (std::size_t k = 0; k < s; ++k) {
    V ar[4], ai[4], br[4], bi[4], cr[4], ci[4];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m)
      load_to(ar[m], xr + xs * (k + 2 * m * s)), load_to(ai[m], xi + xs * (k + 2 * m * s));
    butterfly(ar, ai, t0, br, bi);
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m)
      load_to(ar[m], xr + xs * (s + k + 2 * m * s)), load_to(ai[m], xi + xs * (s + k + 2 * m * s));
    butterfly(ar, ai, t1, cr, ci);
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      const V sr = br[j] + cr[j], si = bi[j] + ci[j], dr = br[j] - cr[j], di = bi[j] - ci[j];
      store_from(yr + ys * (k + j * s), sr);
      store_from(yi + ys * (k + j * s), si);
      store_from(yr + ys * (k + j * s + 4 * s), dr);
      store_from(yi + ys * (k + j * s + 4 * s), di);
    }
  }
}

// The same for 2048 points: from stride 64, the last radix-4 level and the
// radix-2 level with it, 32 vectors a group.
template <class V>
[[gnu::always_inline]] inline void last_two_by_columns(float* re, float* im, float* buffer,
                                                       const float* tw) noexcept {
  constexpr std::size_t w = sizeof(V) / sizeof(float);
  float* ar = buffer;
  float* ai = buffer + 32 * w;
  const float* tw4 = tw + 6 * 8;
  for (std::size_t c = 0; c < 64; c += w) {
    level_elements<V>(re + c, im + c, 64, ar, ai, w, 1, 8, tw);
    radix8_last_elements<V>(ar, ai, w, re + c, im + c, 64, 4, tw4);
  }
}

// The last two levels of an odd power of two in one pass: the radix-4 level of
// stride s = n / 8 (butterflies p = 0 and 1), then the radix-2 level that adds
// and subtracts their outputs. Reads every element it writes first, so it may
// run in place.
template <class V>
[[gnu::always_inline]] inline void radix8_last(const float* xr, const float* xi, float* yr, float* yi, std::size_t s,
                                               const float* tw) noexcept {
  constexpr std::size_t lanes = sizeof(V) / sizeof(float);
  float t0[6], t1[6];
  for (std::size_t j = 0; j < 6; ++j) t0[j] = tw[twiddle_at(2, 0, j)], t1[j] = tw[twiddle_at(2, 1, j)];
  for (std::size_t k = 0; k < s; k += lanes) {
    V ar[4], ai[4], br[4], bi[4], cr[4], ci[4];
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m) load_to(ar[m], xr + k + 2 * m * s), load_to(ai[m], xi + k + 2 * m * s);
    butterfly(ar, ai, t0, br, bi);
#pragma GCC unroll 4
    for (std::size_t m = 0; m < 4; ++m)
      load_to(ar[m], xr + s + k + 2 * m * s), load_to(ai[m], xi + s + k + 2 * m * s);
    butterfly(ar, ai, t1, cr, ci);
#pragma GCC unroll 4
    for (std::size_t j = 0; j < 4; ++j) {
      const V sr = br[j] + cr[j], si = bi[j] + ci[j], dr = br[j] - cr[j], di = bi[j] - ci[j];
      store_from(yr + k + j * s, sr);
      store_from(yi + k + j * s, si);
      store_from(yr + k + j * s + 4 * s, dr);
      store_from(yi + k + j * s + 4 * s, di);
    }
  }
}

// V is the widest vector a pass may use; levels whose runs are shorter fall
// back to narrower ones.
template <class V>
[[gnu::always_inline]] inline void passes(std::size_t n, float* re, float* im, float* scratch,
                                          const float* tw) noexcept {
  constexpr std::size_t lanes = sizeof(V) / sizeof(float);
  const int log2n = std::countr_zero(n);
  if (log2n == 1) {
    const float ar = re[0], ai = im[0], br = re[1], bi = im[1];
    re[0] = ar + br, im[0] = ai + bi, re[1] = ar - br, im[1] = ai - bi;
    return;
  }
  const bool radix2 = (log2n & 1) != 0;
  // The last pass: the last two radix-4 levels from 256 points (to 1024
  // points sixteen lanes wide), the last radix-4 level with the radix-2
  // level, or the last level alone.
  const bool fused_tail = !radix2 && n >= 256 && (lanes != 16 || n <= 1024);
  const int before = log2n / 2 - (fused_tail ? 2 : 1);
  // The first two levels share a pass where both come before the last.
  const bool fused_head = before >= 2 && n / 16 % 8 == 0;
  float* xr = re;
  float* xi = im;
  float* yr = scratch;
  float* yi = scratch + n;
  std::size_t s = 1;
  std::size_t q = n / 4;
  int l = 0;
  // Outside the loop, so that the loop's strides stay constants where n is
  // one: at 1024 points, with them left to run time, the transform ran about
  // 40% slower.
  if (fused_head) {
    if (lanes == 16 && n / 16 % 16 == 0)
      first_two_levels_wide(xr, xi, yr, yi, q, tw);
    else
      first_two_levels(xr, xi, yr, yi, q, tw);
    tw += 6 * q + 6 * (q / 4), s = 16, q /= 16, l = 2;
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  for (; l < before; ++l) {
    // Once the data holds the level's input, the scratch is free for a buffer.
    if (lanes >= 8 && s == 64 && xr == re) {
      if (n == 4096) return last_three_by_columns<V>(re, im, scratch, tw);
      if (n == 2048) return last_two_by_columns<V>(re, im, scratch, tw);
    }
    if (s % lanes == 0 && l + 1 < before && n > 4096) {
      // z[16 s p + 4 s i + j s + k] from x[s (p + m q / 4) + k + l s q].
      two_levels<V>(xr, xi, yr, yi, s, q, tw);
      tw += 6 * q, s *= 4, q /= 4, ++l;
    } else if (s % lanes == 0) {
      level<V>(xr, xi, yr, yi, s, q, tw);
    } else if (s % 8 == 0) {
      level<Octets>(xr, xi, yr, yi, s, q, tw);
    } else if (s == 4) {
      level<Lanes>(xr, xi, yr, yi, s, q, tw);
    } else {
      level<float>(xr, xi, yr, yi, s, q, tw);
    }
    tw += 6 * q, s *= 4, q /= 4;
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  // The last pass writes the data's own arrays: in place when an even number
  // of passes went before, else from the scratch.
  float* outr = re;
  float* outi = im;
  if (fused_tail) {
    if (s % lanes == 0)
      two_levels<V>(xr, xi, outr, outi, s, 4, tw);
    else
      two_levels<Octets>(xr, xi, outr, outi, s, 4, tw);
  } else if (radix2) {
    if (s % lanes == 0)
      radix8_last<V>(xr, xi, outr, outi, s, tw);
    else if (s % 8 == 0)
      radix8_last<Octets>(xr, xi, outr, outi, s, tw);
    else if (s % 4 == 0)
      radix8_last<Lanes>(xr, xi, outr, outi, s, tw);
    else
      radix8_last<float>(xr, xi, outr, outi, s, tw);
  } else {
    if (s % lanes == 0)
      level<V>(xr, xi, outr, outi, s, q, tw);
    else if (s % 8 == 0)
      level<Octets>(xr, xi, outr, outi, s, q, tw);
    else if (s % 4 == 0)
      level<Lanes>(xr, xi, outr, outi, s, q, tw);
    else
      level<float>(xr, xi, outr, outi, s, q, tw);
  }
}

// The sizes the convolver uses get passes of their own, their strides fixed.
template <class V>
[[gnu::always_inline]] inline void sized(std::size_t n, float* re, float* im, float* scratch,
                                         const float* tw) noexcept {
  switch (n) {
    case 256: return passes<V>(256, re, im, scratch, tw);
    case 512: return passes<V>(512, re, im, scratch, tw);
    case 1024: return passes<V>(1024, re, im, scratch, tw);
    case 2048: return passes<V>(2048, re, im, scratch, tw);
    case 4096: return passes<V>(4096, re, im, scratch, tw);
    default: return passes<V>(n, re, im, scratch, tw);
  }
}

// Compiled for AVX2 and for the baseline, chosen once at load time; and for
// AVX-512, sixteen lanes wide, chosen when the plan is made. No pass contracts
// or reorders arithmetic, so every form gives the same bits. On a cache line,
// so that where the linker happens to put it cannot shift its loops across
// fetch boundaries: at 512 points one of the four placements ran 20% slower.
VORN_TARGET_CLONES VORN_FFT_LINE_ALIGNED void run(std::size_t n, float* re, float* im, float* scratch,
                                                  const float* tw) noexcept {
  sized<Octets>(n, re, im, scratch, tw);
}

#if VORN_FFT_WIDE
[[gnu::target("avx512f")]] void run_wide(std::size_t n, float* re, float* im, float* scratch,
                                         const float* tw) noexcept {
  sized<Sixteens>(n, re, im, scratch, tw);
}
#endif

}  // namespace

Result<Plan> Plan::create(std::size_t n, bool wide) {
  if (n == 0 || n > max_size || !std::has_single_bit(n)) return std::unexpected(Error::InvalidParameter);
  Plan plan;
  plan.n_ = n;
#if VORN_FFT_WIDE
  plan.wide_ = wide && __builtin_cpu_supports("avx512f");
#else
  static_cast<void>(wide);
#endif
  std::size_t total = 0;
  for (std::size_t len = n; len >= 4; len /= 4) total += 6 * (len / 4);
  try {
    plan.twiddles_.resize(total);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::Capacity);
  }
  float* tw = plan.twiddles_.data();
  for (std::size_t len = n; len >= 4; len /= 4) {
    const std::size_t q = len / 4;
    for (std::size_t p = 0; p < q; ++p) {
      for (std::size_t m = 1; m <= 3; ++m) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(m * p) / static_cast<double>(len);
        tw[twiddle_at(q, p, 2 * m - 2)] = static_cast<float>(std::cos(angle));
        tw[twiddle_at(q, p, 2 * m - 1)] = static_cast<float>(std::sin(angle));
      }
    }
    tw += 6 * q;
  }
  return plan;
}

void Plan::forward(float* re, float* im, float* scratch) const noexcept {
  if (n_ < 2) return;
#if VORN_FFT_WIDE
  if (wide_) return run_wide(n_, re, im, scratch, twiddles_.data());
#endif
  run(n_, re, im, scratch, twiddles_.data());
}

// Swapping real and imaginary parts around a forward transform conjugates the
// kernel: the inverse costs nothing extra.
void Plan::inverse(float* re, float* im, float* scratch) const noexcept { forward(im, re, scratch); }

}  // namespace vorn_dsp::fft
