#include "dsp/blocks/src/waveshaper.h"
#include "dsp/blocks/src/wide_sums.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>
#include <utility>

#include "base/src/invariant.h"
#include "base/src/target_clones.h"

// Multiversioning runs a resolver at load time, which ThreadSanitizer's
// builds cannot (see target_clones.h).
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VORN_FMA_DOTS 1
#include <immintrin.h>
#else
#define VORN_FMA_DOTS 0
#endif

namespace vorn_dsp::waveshaper {

namespace {

// Each sum keeps eight running lanes: lane k takes, newest block first, the
// product for window position 8r + k of each block of eight (so each lane's
// additions are in a fixed order), and the lanes are folded as
// ((4 + 0) + (6 + 2)) + ((5 + 1) + (7 + 3)). That order is the contract: it
// fixes the bits. Four-lane vectors hold lanes 0-3 and 4-7, eight-lane vectors
// all of them; each lane is plain IEEE arithmetic, so every build gives the
// same bits. A product of two floats is exact in double, so a fused
// multiply-add rounds exactly where the separate multiply and add do: the FMA
// builds keep the bits too.
typedef double Wide __attribute__((vector_size(32)));

// w: N windows (oldest first); t: R wide runs as flat doubles, whose block r
// holds the taps for window position 120 - 8r … 127 - 8r. Window n reads run
// n * R / N, so windows that share a run share its loads.
template <std::size_t N, std::size_t R>
[[gnu::always_inline]] inline void dots(const double* const* w, const double* const* t, float* out) noexcept {
  Wide lo[N];
  Wide hi[N];
  for (std::size_t n = 0; n < N; ++n) lo[n] = hi[n] = Wide{0.0, 0.0, 0.0, 0.0};
  for (std::size_t r = 0; r < taps / 8; ++r) {
    const std::size_t base = taps - 8 - 8 * r;
    Wide tl[R], th[R];
    for (std::size_t k = 0; k < R; ++k) {
      // Loads by memcpy, and no helper returns a Wide: its ABI differs between the builds.
      std::memcpy(&tl[k], t[k] + 8 * r, sizeof tl[k]);
      std::memcpy(&th[k], t[k] + 8 * r + 4, sizeof th[k]);
    }
    for (std::size_t n = 0; n < N; ++n) {
      Wide wl, wh;
      std::memcpy(&wl, w[n] + base, sizeof wl);
      std::memcpy(&wh, w[n] + base + 4, sizeof wh);
      lo[n] += tl[n * R / N] * wl;
      hi[n] += th[n * R / N] * wh;
    }
  }
  for (std::size_t n = 0; n < N; ++n) {
    const Wide z = hi[n] + lo[n];
    out[n] = static_cast<float>((z[0] + z[2]) + (z[1] + z[3]));
  }
}

#if VORN_FMA_DOTS
// The same sums with each multiply and add fused.
template <std::size_t N, std::size_t R>
VORN_AVX2 [[gnu::always_inline]] inline void dots_fused(const double* const* w, const double* const* t,
                                                        float* out) noexcept {
  __m256d lo[N];
  __m256d hi[N];
  for (std::size_t n = 0; n < N; ++n) lo[n] = hi[n] = _mm256_setzero_pd();
  for (std::size_t r = 0; r < taps / 8; ++r) {
    const std::size_t base = taps - 8 - 8 * r;
    __m256d tl[R], th[R];
    for (std::size_t k = 0; k < R; ++k) {
      tl[k] = _mm256_loadu_pd(t[k] + 8 * r);
      th[k] = _mm256_loadu_pd(t[k] + 8 * r + 4);
    }
    for (std::size_t n = 0; n < N; ++n) {
      lo[n] = _mm256_fmadd_pd(tl[n * R / N], _mm256_loadu_pd(w[n] + base), lo[n]);
      hi[n] = _mm256_fmadd_pd(th[n * R / N], _mm256_loadu_pd(w[n] + base + 4), hi[n]);
    }
  }
  for (std::size_t n = 0; n < N; ++n) {
    alignas(32) double z[4];
    _mm256_store_pd(z, _mm256_add_pd(hi[n], lo[n]));
    out[n] = static_cast<float>((z[0] + z[2]) + (z[1] + z[3]));
  }
}

// The same sums with one eight-lane vector per window. A sum's sixteen fused
// steps are a chain no vector width shortens, so the gain comes from running
// eight windows in one call with half the instructions of four-lane vectors.
// Eight sums' folds at once: the lanes are transposed across the vectors so
// that each addition of the fold is one vector addition for all eight.
// Addition commutes, so only the grouping, which is kept, fixes the bits.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports the intrinsics' own undefined inputs as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
VORN_AVX512 [[gnu::always_inline]] inline void fold8(const __m512d* acc, float* out) noexcept {
  // z_i = a_(4+i) + a_i: sums p and p + 4 in the halves of vector p.
  __m512d z[4];
  for (std::size_t p = 0; p < 4; ++p)
    z[p] = _mm512_add_pd(_mm512_shuffle_f64x2(acc[p], acc[p + 4], 0xEE), _mm512_shuffle_f64x2(acc[p], acc[p + 4], 0x44));
  // (z_0 + z_2, z_1 + z_3) per sum, in sum order 0 4 1 5 and 2 6 3 7.
  const __m512d u0 = _mm512_add_pd(_mm512_shuffle_f64x2(z[0], z[1], 0x88), _mm512_shuffle_f64x2(z[0], z[1], 0xDD));
  const __m512d u1 = _mm512_add_pd(_mm512_shuffle_f64x2(z[2], z[3], 0x88), _mm512_shuffle_f64x2(z[2], z[3], 0xDD));
  // Sums 0 2 4 6 1 3 5 7, then in order.
  const __m512d v = _mm512_add_pd(_mm512_unpacklo_pd(u0, u1), _mm512_unpackhi_pd(u0, u1));
  const __m512d o = _mm512_permutexvar_pd(_mm512_set_epi64(7, 3, 6, 2, 5, 1, 4, 0), v);
  _mm256_storeu_ps(out, _mm512_cvtpd_ps(o));
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

template <std::size_t N, std::size_t R>
VORN_AVX512 [[gnu::always_inline]] inline void dots_wide(const double* const* w, const double* const* t,
                                                         float* out) noexcept {
  __m512d acc[N];
  // The newest block ends with a value its caller has just stored: a wide load
  // over that store would wait for it to reach the cache, so that value comes
  // in by a load of its own size and the block is shifted in around it.
  const __m512i shift = _mm512_set_epi64(8, 7, 6, 5, 4, 3, 2, 1);
  for (std::size_t n = 0; n < N; ++n) {
    const __m512d block = _mm512_permutex2var_pd(_mm512_loadu_pd(w[n] + taps - 9), shift,
                                                 _mm512_set1_pd(w[n][taps - 1]));
    acc[n] = _mm512_fmadd_pd(_mm512_loadu_pd(t[n * R / N]), block, _mm512_setzero_pd());
  }
  for (std::size_t r = 1; r < taps / 8; ++r) {
    const std::size_t base = taps - 8 - 8 * r;
    __m512d tr[R];
    for (std::size_t k = 0; k < R; ++k) tr[k] = _mm512_loadu_pd(t[k] + 8 * r);
    for (std::size_t n = 0; n < N; ++n)
      acc[n] = _mm512_fmadd_pd(tr[n * R / N], _mm512_loadu_pd(w[n] + base), acc[n]);
  }
  if constexpr (N == 8) {
    fold8(acc, out);
  } else {
    for (std::size_t n = 0; n < N; ++n) {
      alignas(64) double a[8];
      _mm512_store_pd(a, acc[n]);
      const double z[4] = {a[4] + a[0], a[5] + a[1], a[6] + a[2], a[7] + a[3]};
      out[n] = static_cast<float>((z[0] + z[2]) + (z[1] + z[3]));
    }
  }
}

// Chosen once at load time. Plain functions, since multiversioning does not
// take templates everywhere.
#define VORN_DOTS(name, N, R)                                                                        \
  [[gnu::target("default")]] void name(const double* const* w, const double* const* t, float* out) noexcept { \
    dots<N, R>(w, t, out);                                                                           \
  }                                                                                                  \
  VORN_AVX2 void name(const double* const* w, const double* const* t, float* out) noexcept {         \
    dots_fused<N, R>(w, t, out);                                                                     \
  }                                                                                                  \
  VORN_AVX512 void name(const double* const* w, const double* const* t, float* out) noexcept {       \
    dots_wide<N, R>(w, t, out);                                                                      \
  }
#else
#define VORN_DOTS(name, N, R)                                                                       \
  VORN_TARGET_CLONES void name(const double* const* w, const double* const* t, float* out) noexcept { \
    dots<N, R>(w, t, out);                                                                          \
  }
#endif

VORN_DOTS(dots_1, 1, 1)
VORN_DOTS(dots_2, 2, 2)
VORN_DOTS(dots_4, 4, 4)
// Windows 0-1 on the first run, 2-3 on the second.
VORN_DOTS(dots_4_two_runs, 4, 2)

// Windows 0-3 on the first run, 4-7 on the second: as two four-window calls
// where four-lane vectors would run out of registers for eight.
#if VORN_FMA_DOTS
[[gnu::target("default")]] void dots_8_two_runs(const double* const* w, const double* const* t,
                                                float* out) noexcept {
  dots<4, 1>(w, t, out);
  dots<4, 1>(w + 4, t + 1, out + 4);
}
VORN_AVX2 void dots_8_two_runs(const double* const* w, const double* const* t, float* out) noexcept {
  dots_fused<4, 1>(w, t, out);
  dots_fused<4, 1>(w + 4, t + 1, out + 4);
}
VORN_AVX512 void dots_8_two_runs(const double* const* w, const double* const* t, float* out) noexcept {
  dots_wide<8, 2>(w, t, out);
}
#else
VORN_TARGET_CLONES void dots_8_two_runs(const double* const* w, const double* const* t, float* out) noexcept {
  dots<4, 1>(w, t, out);
  dots<4, 1>(w + 4, t + 1, out + 4);
}
#endif

// Eight windows on one run, for the block form's stages.
#if VORN_FMA_DOTS
[[gnu::target("default")]] void dots_8(const double* const* w, const double* const* t, float* out) noexcept {
  dots<4, 1>(w, t, out);
  dots<4, 1>(w + 4, t, out + 4);
}
VORN_AVX2 void dots_8(const double* const* w, const double* const* t, float* out) noexcept {
  dots_fused<4, 1>(w, t, out);
  dots_fused<4, 1>(w + 4, t, out + 4);
}
VORN_AVX512 void dots_8(const double* const* w, const double* const* t, float* out) noexcept {
  dots_wide<8, 1>(w, t, out);
}
#else
VORN_TARGET_CLONES void dots_8(const double* const* w, const double* const* t, float* out) noexcept {
  dots<4, 1>(w, t, out);
  dots<4, 1>(w + 4, t, out + 4);
}
#endif

#undef VORN_DOTS

// out[i] = the sum of window w[i] on run t, for n windows, eight at a time; a
// short last group repeats its last window and drops those sums.
void dots_many(const double* const* w, std::size_t n, const double* t, float* out) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) dots_8(w + i, &t, out + i);
  if (i == n) return;
  std::array<const double*, 8> rest;
  std::array<float, 8> sums;
  for (std::size_t k = 0; k < 8; ++k) rest[k] = w[i + k < n ? i + k : n - 1];
  dots_8(rest.data(), &t, sums.data());
  for (std::size_t k = 0; i + k < n; ++k) out[i + k] = sums[k];
}

// The run as 128 contiguous doubles (nested std::arrays of double have no padding).
const double* flat(const WideRun& run) noexcept { return reinterpret_cast<const double*>(&run); }
static_assert(sizeof(WideRun) == taps * sizeof(double));

#if VORN_FMA_DOTS
// The block form's sums with the windows across the lanes: lane j of a vector
// belongs to the window starting at b + 1 + j, and the sums of eight windows
// keep one vector per contract lane. Each lane still takes its products
// newest block first, and the fold of lanes becomes seven additions of whole
// vectors, in the contract's order, for eight windows at once.
//
// The sums run one contract lane at a time. For lane K the window vectors
// start at b + 1 + K + 8j, and vector j is block r = g + 15 - j of group g
// (windows 8g … 8g + 7), so each vector, loaded once, feeds every group it
// reaches, and the lane's sixteen taps stay in registers. Eight groups need
// one load and one eighth of a broadcast per fused step: the loads no longer
// hold the steps back (cutting the vectors from aligned blocks by lane
// shifts, with a broadcast per tap and group, did, at about 1.6 steps a
// cycle). Steps go in falling j, so each lane still takes its blocks newest
// first.
template <std::size_t G, std::size_t J>
VORN_AVX512 [[gnu::always_inline]] inline void lane_step(const double* v0, const __m512d* tap,
                                                         __m512d* acc) noexcept {
  const __m512d v = _mm512_loadu_pd(v0 + 8 * J);
  constexpr std::size_t first = J > 15 ? J - 15 : 0;
  constexpr std::size_t last = J < G - 1 ? J : G - 1;
#pragma GCC unroll 8
  for (std::size_t g = first; g <= last; ++g) acc[g] = _mm512_fmadd_pd(tap[g + 15 - J], v, acc[g]);
}

template <std::size_t G, std::size_t... S>
VORN_AVX512 [[gnu::always_inline]] inline void lane_steps(const double* v0, const __m512d* tap, __m512d* acc,
                                                          std::index_sequence<S...>) noexcept {
  (lane_step<G, G + 14 - S>(v0, tap, acc), ...);
}

// out gets the 8G sums of the windows b + 1 + i, i < 8G, as floats.
template <std::size_t G>
VORN_AVX512 [[gnu::always_inline]] inline void lane_major_sums(const double* b, const double* t,
                                                               float* out) noexcept {
  __m512d lanes[8][G];
#pragma GCC unroll 1
  for (std::size_t k = 0; k < 8; ++k) {
    __m512d tap[16];
#pragma GCC unroll 16
    for (std::size_t r = 0; r < 16; ++r) tap[r] = _mm512_set1_pd(t[8 * r + k]);
    __m512d acc[G];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) acc[g] = _mm512_setzero_pd();
    lane_steps<G>(b + 1 + k, tap, acc, std::make_index_sequence<G + 15>{});
#pragma GCC unroll 8
    for (std::size_t g = 0; g < G; ++g) lanes[k][g] = acc[g];
  }
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g) {
    const __m512d(&a)[8][G] = lanes;
    const __m512d z = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(a[4][g], a[0][g]), _mm512_add_pd(a[6][g], a[2][g])),
                                    _mm512_add_pd(_mm512_add_pd(a[5][g], a[1][g]), _mm512_add_pd(a[7][g], a[3][g])));
    _mm256_storeu_ps(out + 8 * g, _mm512_cvtpd_ps(z));
  }
}

// out[i] = the sum of the window b + 1 + i on run t for i < n; a ragged end
// fills out up to the next multiple of eight from the doubles that follow.
VORN_AVX512 void lane_sums_run(const double* b, std::size_t n, const double* t, float* out) noexcept {
  std::size_t i = 0;
  for (; i + 56 < n; i += 64) lane_major_sums<8>(b + i, t, out + i);
  switch ((n - i + 7) / 8) {
    case 1: lane_major_sums<1>(b + i, t, out + i); break;
    case 2: lane_major_sums<2>(b + i, t, out + i); break;
    case 3: lane_major_sums<3>(b + i, t, out + i); break;
    case 4: lane_major_sums<4>(b + i, t, out + i); break;
    case 5: lane_major_sums<5>(b + i, t, out + i); break;
    case 6: lane_major_sums<6>(b + i, t, out + i); break;
    case 7: lane_major_sums<7>(b + i, t, out + i); break;
    default: break;
  }
}

// The same sums in four-lane vectors, for AVX2 with its sixteen registers:
// each group's eight windows take two vectors, windows 8g … 8g + 3 and
// 8g + 4 … 8g + 7 (half h). For contract lane K the window vectors of half h
// start at b + 1 + K + 4h + 8j, and vector j is again block r = g + 15 - j of
// group g. A pass takes one lane, both halves, over G groups: 2G
// accumulators, each a chain of sixteen fused steps sharing the lane's
// broadcast taps. The taps do not fit beside them, so they come in runs of
// registers and the vectors that a run reaches are loaded once for it. Runs
// go in rising r and each run's steps in falling j, so each lane still takes
// its blocks newest first.
//
// Eight chains just cover a step's latency on two FMA pipes, with nothing to
// spare where a pass starts and ends; twelve (six groups) leave room.
// Compilers given that many as intrinsics move some to the stack and back
// mid-chain, so the passes are written out in fixed registers: half 0's
// accumulators first, in group order, then half 1's, then the run's taps;
// the window vector is ymm15.
#define VORN_QW(J, h) "vmovupd 64*(" J ")+32*" #h "(%[v]), %%ymm15\n\t"
#define VORN_QF(tap, acc) "vfmadd231pd %%ymm15, %%ymm" #tap ", %%ymm" #acc "\n\t"
#define VORN_QB(R, i, tap) "vbroadcastsd 64*(" #R "+" #i ")(%[t]), %%ymm" #tap "\n\t"
#define VORN_QZ(a) "vxorpd %%xmm" #a ", %%xmm" #a ", %%xmm" #a "\n\t"
#define VORN_QS(a) "vmovapd %%ymm" #a ", 32*" #a "(%[o])\n\t"
// VORN_Q<G>_RUN<n>(R): taps R … R + n - 1 for G groups. Step u, from G - 1
// down to 1 - n, loads vector J = u + 15 - R of each half for the groups g
// whose r = R + g - u lies in the run.
#define VORN_Q6_RUN3(R)                                                                                              \
  VORN_QB(R, 0, 12)                                                                                                  \
  VORN_QB(R, 1, 13)                                                                                                  \
  VORN_QB(R, 2, 14)                                                                                                  \
  VORN_QW("20-" #R, 0) VORN_QF(12, 5)                                                                                \
  VORN_QW("20-" #R, 1) VORN_QF(12, 11)                                                                               \
  VORN_QW("19-" #R, 0) VORN_QF(12, 4) VORN_QF(13, 5)                                                                 \
  VORN_QW("19-" #R, 1) VORN_QF(12, 10) VORN_QF(13, 11)                                                               \
  VORN_QW("18-" #R, 0) VORN_QF(12, 3) VORN_QF(13, 4) VORN_QF(14, 5)                                                  \
  VORN_QW("18-" #R, 1) VORN_QF(12, 9) VORN_QF(13, 10) VORN_QF(14, 11)                                                \
  VORN_QW("17-" #R, 0) VORN_QF(12, 2) VORN_QF(13, 3) VORN_QF(14, 4)                                                  \
  VORN_QW("17-" #R, 1) VORN_QF(12, 8) VORN_QF(13, 9) VORN_QF(14, 10)                                                 \
  VORN_QW("16-" #R, 0) VORN_QF(12, 1) VORN_QF(13, 2) VORN_QF(14, 3)                                                  \
  VORN_QW("16-" #R, 1) VORN_QF(12, 7) VORN_QF(13, 8) VORN_QF(14, 9)                                                  \
  VORN_QW("15-" #R, 0) VORN_QF(12, 0) VORN_QF(13, 1) VORN_QF(14, 2)                                                  \
  VORN_QW("15-" #R, 1) VORN_QF(12, 6) VORN_QF(13, 7) VORN_QF(14, 8)                                                  \
  VORN_QW("14-" #R, 0) VORN_QF(13, 0) VORN_QF(14, 1)                                                                 \
  VORN_QW("14-" #R, 1) VORN_QF(13, 6) VORN_QF(14, 7)                                                                 \
  VORN_QW("13-" #R, 0) VORN_QF(14, 0)                                                                                \
  VORN_QW("13-" #R, 1) VORN_QF(14, 6)

#define VORN_Q6_RUN1(R)                                                                                              \
  VORN_QB(R, 0, 12)                                                                                                  \
  VORN_QW("20-" #R, 0) VORN_QF(12, 5)                                                                                \
  VORN_QW("20-" #R, 1) VORN_QF(12, 11)                                                                               \
  VORN_QW("19-" #R, 0) VORN_QF(12, 4)                                                                                \
  VORN_QW("19-" #R, 1) VORN_QF(12, 10)                                                                               \
  VORN_QW("18-" #R, 0) VORN_QF(12, 3)                                                                                \
  VORN_QW("18-" #R, 1) VORN_QF(12, 9)                                                                                \
  VORN_QW("17-" #R, 0) VORN_QF(12, 2)                                                                                \
  VORN_QW("17-" #R, 1) VORN_QF(12, 8)                                                                                \
  VORN_QW("16-" #R, 0) VORN_QF(12, 1)                                                                                \
  VORN_QW("16-" #R, 1) VORN_QF(12, 7)                                                                                \
  VORN_QW("15-" #R, 0) VORN_QF(12, 0)                                                                                \
  VORN_QW("15-" #R, 1) VORN_QF(12, 6)

#define VORN_Q5_RUN5(R)                                                                                              \
  VORN_QB(R, 0, 10)                                                                                                  \
  VORN_QB(R, 1, 11)                                                                                                  \
  VORN_QB(R, 2, 12)                                                                                                  \
  VORN_QB(R, 3, 13)                                                                                                  \
  VORN_QB(R, 4, 14)                                                                                                  \
  VORN_QW("19-" #R, 0) VORN_QF(10, 4)                                                                                \
  VORN_QW("19-" #R, 1) VORN_QF(10, 9)                                                                                \
  VORN_QW("18-" #R, 0) VORN_QF(10, 3) VORN_QF(11, 4)                                                                 \
  VORN_QW("18-" #R, 1) VORN_QF(10, 8) VORN_QF(11, 9)                                                                 \
  VORN_QW("17-" #R, 0) VORN_QF(10, 2) VORN_QF(11, 3) VORN_QF(12, 4)                                                  \
  VORN_QW("17-" #R, 1) VORN_QF(10, 7) VORN_QF(11, 8) VORN_QF(12, 9)                                                  \
  VORN_QW("16-" #R, 0) VORN_QF(10, 1) VORN_QF(11, 2) VORN_QF(12, 3) VORN_QF(13, 4)                                   \
  VORN_QW("16-" #R, 1) VORN_QF(10, 6) VORN_QF(11, 7) VORN_QF(12, 8) VORN_QF(13, 9)                                   \
  VORN_QW("15-" #R, 0) VORN_QF(10, 0) VORN_QF(11, 1) VORN_QF(12, 2) VORN_QF(13, 3) VORN_QF(14, 4)                    \
  VORN_QW("15-" #R, 1) VORN_QF(10, 5) VORN_QF(11, 6) VORN_QF(12, 7) VORN_QF(13, 8) VORN_QF(14, 9)                    \
  VORN_QW("14-" #R, 0) VORN_QF(11, 0) VORN_QF(12, 1) VORN_QF(13, 2) VORN_QF(14, 3)                                   \
  VORN_QW("14-" #R, 1) VORN_QF(11, 5) VORN_QF(12, 6) VORN_QF(13, 7) VORN_QF(14, 8)                                   \
  VORN_QW("13-" #R, 0) VORN_QF(12, 0) VORN_QF(13, 1) VORN_QF(14, 2)                                                  \
  VORN_QW("13-" #R, 1) VORN_QF(12, 5) VORN_QF(13, 6) VORN_QF(14, 7)                                                  \
  VORN_QW("12-" #R, 0) VORN_QF(13, 0) VORN_QF(14, 1)                                                                 \
  VORN_QW("12-" #R, 1) VORN_QF(13, 5) VORN_QF(14, 6)                                                                 \
  VORN_QW("11-" #R, 0) VORN_QF(14, 0)                                                                                \
  VORN_QW("11-" #R, 1) VORN_QF(14, 5)

#define VORN_Q5_RUN1(R)                                                                                              \
  VORN_QB(R, 0, 10)                                                                                                  \
  VORN_QW("19-" #R, 0) VORN_QF(10, 4)                                                                                \
  VORN_QW("19-" #R, 1) VORN_QF(10, 9)                                                                                \
  VORN_QW("18-" #R, 0) VORN_QF(10, 3)                                                                                \
  VORN_QW("18-" #R, 1) VORN_QF(10, 8)                                                                                \
  VORN_QW("17-" #R, 0) VORN_QF(10, 2)                                                                                \
  VORN_QW("17-" #R, 1) VORN_QF(10, 7)                                                                                \
  VORN_QW("16-" #R, 0) VORN_QF(10, 1)                                                                                \
  VORN_QW("16-" #R, 1) VORN_QF(10, 6)                                                                                \
  VORN_QW("15-" #R, 0) VORN_QF(10, 0)                                                                                \
  VORN_QW("15-" #R, 1) VORN_QF(10, 5)

#define VORN_Q4_RUN7(R)                                                                                              \
  VORN_QB(R, 0, 8)                                                                                                   \
  VORN_QB(R, 1, 9)                                                                                                   \
  VORN_QB(R, 2, 10)                                                                                                  \
  VORN_QB(R, 3, 11)                                                                                                  \
  VORN_QB(R, 4, 12)                                                                                                  \
  VORN_QB(R, 5, 13)                                                                                                  \
  VORN_QB(R, 6, 14)                                                                                                  \
  VORN_QW("18-" #R, 0) VORN_QF(8, 3)                                                                                 \
  VORN_QW("18-" #R, 1) VORN_QF(8, 7)                                                                                 \
  VORN_QW("17-" #R, 0) VORN_QF(8, 2) VORN_QF(9, 3)                                                                   \
  VORN_QW("17-" #R, 1) VORN_QF(8, 6) VORN_QF(9, 7)                                                                   \
  VORN_QW("16-" #R, 0) VORN_QF(8, 1) VORN_QF(9, 2) VORN_QF(10, 3)                                                    \
  VORN_QW("16-" #R, 1) VORN_QF(8, 5) VORN_QF(9, 6) VORN_QF(10, 7)                                                    \
  VORN_QW("15-" #R, 0) VORN_QF(8, 0) VORN_QF(9, 1) VORN_QF(10, 2) VORN_QF(11, 3)                                     \
  VORN_QW("15-" #R, 1) VORN_QF(8, 4) VORN_QF(9, 5) VORN_QF(10, 6) VORN_QF(11, 7)                                     \
  VORN_QW("14-" #R, 0) VORN_QF(9, 0) VORN_QF(10, 1) VORN_QF(11, 2) VORN_QF(12, 3)                                    \
  VORN_QW("14-" #R, 1) VORN_QF(9, 4) VORN_QF(10, 5) VORN_QF(11, 6) VORN_QF(12, 7)                                    \
  VORN_QW("13-" #R, 0) VORN_QF(10, 0) VORN_QF(11, 1) VORN_QF(12, 2) VORN_QF(13, 3)                                   \
  VORN_QW("13-" #R, 1) VORN_QF(10, 4) VORN_QF(11, 5) VORN_QF(12, 6) VORN_QF(13, 7)                                   \
  VORN_QW("12-" #R, 0) VORN_QF(11, 0) VORN_QF(12, 1) VORN_QF(13, 2) VORN_QF(14, 3)                                   \
  VORN_QW("12-" #R, 1) VORN_QF(11, 4) VORN_QF(12, 5) VORN_QF(13, 6) VORN_QF(14, 7)                                   \
  VORN_QW("11-" #R, 0) VORN_QF(12, 0) VORN_QF(13, 1) VORN_QF(14, 2)                                                  \
  VORN_QW("11-" #R, 1) VORN_QF(12, 4) VORN_QF(13, 5) VORN_QF(14, 6)                                                  \
  VORN_QW("10-" #R, 0) VORN_QF(13, 0) VORN_QF(14, 1)                                                                 \
  VORN_QW("10-" #R, 1) VORN_QF(13, 4) VORN_QF(14, 5)                                                                 \
  VORN_QW("9-" #R, 0) VORN_QF(14, 0)                                                                                 \
  VORN_QW("9-" #R, 1) VORN_QF(14, 4)

#define VORN_Q4_RUN2(R)                                                                                              \
  VORN_QB(R, 0, 8)                                                                                                   \
  VORN_QB(R, 1, 9)                                                                                                   \
  VORN_QW("18-" #R, 0) VORN_QF(8, 3)                                                                                 \
  VORN_QW("18-" #R, 1) VORN_QF(8, 7)                                                                                 \
  VORN_QW("17-" #R, 0) VORN_QF(8, 2) VORN_QF(9, 3)                                                                   \
  VORN_QW("17-" #R, 1) VORN_QF(8, 6) VORN_QF(9, 7)                                                                   \
  VORN_QW("16-" #R, 0) VORN_QF(8, 1) VORN_QF(9, 2)                                                                   \
  VORN_QW("16-" #R, 1) VORN_QF(8, 5) VORN_QF(9, 6)                                                                   \
  VORN_QW("15-" #R, 0) VORN_QF(8, 0) VORN_QF(9, 1)                                                                   \
  VORN_QW("15-" #R, 1) VORN_QF(8, 4) VORN_QF(9, 5)                                                                   \
  VORN_QW("14-" #R, 0) VORN_QF(9, 0)                                                                                 \
  VORN_QW("14-" #R, 1) VORN_QF(9, 4)

// The steps of three groups from u = 2 down to -4 reach taps R … R + 6 only,
// so they are the same in a run of seven taps and in one of nine.
#define VORN_Q3_STEPS_TO_11(R)                                                                                       \
  VORN_QW("17-" #R, 0) VORN_QF(6, 2)                                                                                 \
  VORN_QW("17-" #R, 1) VORN_QF(6, 5)                                                                                 \
  VORN_QW("16-" #R, 0) VORN_QF(6, 1) VORN_QF(7, 2)                                                                   \
  VORN_QW("16-" #R, 1) VORN_QF(6, 4) VORN_QF(7, 5)                                                                   \
  VORN_QW("15-" #R, 0) VORN_QF(6, 0) VORN_QF(7, 1) VORN_QF(8, 2)                                                     \
  VORN_QW("15-" #R, 1) VORN_QF(6, 3) VORN_QF(7, 4) VORN_QF(8, 5)                                                     \
  VORN_QW("14-" #R, 0) VORN_QF(7, 0) VORN_QF(8, 1) VORN_QF(9, 2)                                                     \
  VORN_QW("14-" #R, 1) VORN_QF(7, 3) VORN_QF(8, 4) VORN_QF(9, 5)                                                     \
  VORN_QW("13-" #R, 0) VORN_QF(8, 0) VORN_QF(9, 1) VORN_QF(10, 2)                                                    \
  VORN_QW("13-" #R, 1) VORN_QF(8, 3) VORN_QF(9, 4) VORN_QF(10, 5)                                                    \
  VORN_QW("12-" #R, 0) VORN_QF(9, 0) VORN_QF(10, 1) VORN_QF(11, 2)                                                   \
  VORN_QW("12-" #R, 1) VORN_QF(9, 3) VORN_QF(10, 4) VORN_QF(11, 5)                                                   \
  VORN_QW("11-" #R, 0) VORN_QF(10, 0) VORN_QF(11, 1) VORN_QF(12, 2)                                                  \
  VORN_QW("11-" #R, 1) VORN_QF(10, 3) VORN_QF(11, 4) VORN_QF(12, 5)

#define VORN_Q3_RUN9(R)                                                                                              \
  VORN_QB(R, 0, 6)                                                                                                   \
  VORN_QB(R, 1, 7)                                                                                                   \
  VORN_QB(R, 2, 8)                                                                                                   \
  VORN_QB(R, 3, 9)                                                                                                   \
  VORN_QB(R, 4, 10)                                                                                                  \
  VORN_QB(R, 5, 11)                                                                                                  \
  VORN_QB(R, 6, 12)                                                                                                  \
  VORN_QB(R, 7, 13)                                                                                                  \
  VORN_QB(R, 8, 14)                                                                                                  \
  VORN_Q3_STEPS_TO_11(R)                                                                                             \
  VORN_QW("10-" #R, 0) VORN_QF(11, 0) VORN_QF(12, 1) VORN_QF(13, 2)                                                  \
  VORN_QW("10-" #R, 1) VORN_QF(11, 3) VORN_QF(12, 4) VORN_QF(13, 5)                                                  \
  VORN_QW("9-" #R, 0) VORN_QF(12, 0) VORN_QF(13, 1) VORN_QF(14, 2)                                                   \
  VORN_QW("9-" #R, 1) VORN_QF(12, 3) VORN_QF(13, 4) VORN_QF(14, 5)                                                   \
  VORN_QW("8-" #R, 0) VORN_QF(13, 0) VORN_QF(14, 1)                                                                  \
  VORN_QW("8-" #R, 1) VORN_QF(13, 3) VORN_QF(14, 4)                                                                  \
  VORN_QW("7-" #R, 0) VORN_QF(14, 0)                                                                                 \
  VORN_QW("7-" #R, 1) VORN_QF(14, 3)

#define VORN_Q3_RUN7(R)                                                                                              \
  VORN_QB(R, 0, 6)                                                                                                   \
  VORN_QB(R, 1, 7)                                                                                                   \
  VORN_QB(R, 2, 8)                                                                                                   \
  VORN_QB(R, 3, 9)                                                                                                   \
  VORN_QB(R, 4, 10)                                                                                                  \
  VORN_QB(R, 5, 11)                                                                                                  \
  VORN_QB(R, 6, 12)                                                                                                  \
  VORN_Q3_STEPS_TO_11(R)                                                                                             \
  VORN_QW("10-" #R, 0) VORN_QF(11, 0) VORN_QF(12, 1)                                                                 \
  VORN_QW("10-" #R, 1) VORN_QF(11, 3) VORN_QF(12, 4)                                                                 \
  VORN_QW("9-" #R, 0) VORN_QF(12, 0)                                                                                 \
  VORN_QW("9-" #R, 1) VORN_QF(12, 3)

#define VORN_Q2_RUN8(R)                                                                                              \
  VORN_QB(R, 0, 4)                                                                                                   \
  VORN_QB(R, 1, 5)                                                                                                   \
  VORN_QB(R, 2, 6)                                                                                                   \
  VORN_QB(R, 3, 7)                                                                                                   \
  VORN_QB(R, 4, 8)                                                                                                   \
  VORN_QB(R, 5, 9)                                                                                                   \
  VORN_QB(R, 6, 10)                                                                                                  \
  VORN_QB(R, 7, 11)                                                                                                  \
  VORN_QW("16-" #R, 0) VORN_QF(4, 1)                                                                                 \
  VORN_QW("16-" #R, 1) VORN_QF(4, 3)                                                                                 \
  VORN_QW("15-" #R, 0) VORN_QF(4, 0) VORN_QF(5, 1)                                                                   \
  VORN_QW("15-" #R, 1) VORN_QF(4, 2) VORN_QF(5, 3)                                                                   \
  VORN_QW("14-" #R, 0) VORN_QF(5, 0) VORN_QF(6, 1)                                                                   \
  VORN_QW("14-" #R, 1) VORN_QF(5, 2) VORN_QF(6, 3)                                                                   \
  VORN_QW("13-" #R, 0) VORN_QF(6, 0) VORN_QF(7, 1)                                                                   \
  VORN_QW("13-" #R, 1) VORN_QF(6, 2) VORN_QF(7, 3)                                                                   \
  VORN_QW("12-" #R, 0) VORN_QF(7, 0) VORN_QF(8, 1)                                                                   \
  VORN_QW("12-" #R, 1) VORN_QF(7, 2) VORN_QF(8, 3)                                                                   \
  VORN_QW("11-" #R, 0) VORN_QF(8, 0) VORN_QF(9, 1)                                                                   \
  VORN_QW("11-" #R, 1) VORN_QF(8, 2) VORN_QF(9, 3)                                                                   \
  VORN_QW("10-" #R, 0) VORN_QF(9, 0) VORN_QF(10, 1)                                                                  \
  VORN_QW("10-" #R, 1) VORN_QF(9, 2) VORN_QF(10, 3)                                                                  \
  VORN_QW("9-" #R, 0) VORN_QF(10, 0) VORN_QF(11, 1)                                                                  \
  VORN_QW("9-" #R, 1) VORN_QF(10, 2) VORN_QF(11, 3)                                                                  \
  VORN_QW("8-" #R, 0) VORN_QF(11, 0)                                                                                 \
  VORN_QW("8-" #R, 1) VORN_QF(11, 2)

#define VORN_Q1_RUN13(R)                                                                                             \
  VORN_QB(R, 0, 2)                                                                                                   \
  VORN_QB(R, 1, 3)                                                                                                   \
  VORN_QB(R, 2, 4)                                                                                                   \
  VORN_QB(R, 3, 5)                                                                                                   \
  VORN_QB(R, 4, 6)                                                                                                   \
  VORN_QB(R, 5, 7)                                                                                                   \
  VORN_QB(R, 6, 8)                                                                                                   \
  VORN_QB(R, 7, 9)                                                                                                   \
  VORN_QB(R, 8, 10)                                                                                                  \
  VORN_QB(R, 9, 11)                                                                                                  \
  VORN_QB(R, 10, 12)                                                                                                 \
  VORN_QB(R, 11, 13)                                                                                                 \
  VORN_QB(R, 12, 14)                                                                                                 \
  VORN_QW("15-" #R, 0) VORN_QF(2, 0)                                                                                 \
  VORN_QW("15-" #R, 1) VORN_QF(2, 1)                                                                                 \
  VORN_QW("14-" #R, 0) VORN_QF(3, 0)                                                                                 \
  VORN_QW("14-" #R, 1) VORN_QF(3, 1)                                                                                 \
  VORN_QW("13-" #R, 0) VORN_QF(4, 0)                                                                                 \
  VORN_QW("13-" #R, 1) VORN_QF(4, 1)                                                                                 \
  VORN_QW("12-" #R, 0) VORN_QF(5, 0)                                                                                 \
  VORN_QW("12-" #R, 1) VORN_QF(5, 1)                                                                                 \
  VORN_QW("11-" #R, 0) VORN_QF(6, 0)                                                                                 \
  VORN_QW("11-" #R, 1) VORN_QF(6, 1)                                                                                 \
  VORN_QW("10-" #R, 0) VORN_QF(7, 0)                                                                                 \
  VORN_QW("10-" #R, 1) VORN_QF(7, 1)                                                                                 \
  VORN_QW("9-" #R, 0) VORN_QF(8, 0)                                                                                  \
  VORN_QW("9-" #R, 1) VORN_QF(8, 1)                                                                                  \
  VORN_QW("8-" #R, 0) VORN_QF(9, 0)                                                                                  \
  VORN_QW("8-" #R, 1) VORN_QF(9, 1)                                                                                  \
  VORN_QW("7-" #R, 0) VORN_QF(10, 0)                                                                                 \
  VORN_QW("7-" #R, 1) VORN_QF(10, 1)                                                                                 \
  VORN_QW("6-" #R, 0) VORN_QF(11, 0)                                                                                 \
  VORN_QW("6-" #R, 1) VORN_QF(11, 1)                                                                                 \
  VORN_QW("5-" #R, 0) VORN_QF(12, 0)                                                                                 \
  VORN_QW("5-" #R, 1) VORN_QF(12, 1)                                                                                 \
  VORN_QW("4-" #R, 0) VORN_QF(13, 0)                                                                                 \
  VORN_QW("4-" #R, 1) VORN_QF(13, 1)                                                                                 \
  VORN_QW("3-" #R, 0) VORN_QF(14, 0)                                                                                 \
  VORN_QW("3-" #R, 1) VORN_QF(14, 1)

#define VORN_Q1_RUN3(R)                                                                                              \
  VORN_QB(R, 0, 2)                                                                                                   \
  VORN_QB(R, 1, 3)                                                                                                   \
  VORN_QB(R, 2, 4)                                                                                                   \
  VORN_QW("15-" #R, 0) VORN_QF(2, 0)                                                                                 \
  VORN_QW("15-" #R, 1) VORN_QF(2, 1)                                                                                 \
  VORN_QW("14-" #R, 0) VORN_QF(3, 0)                                                                                 \
  VORN_QW("14-" #R, 1) VORN_QF(3, 1)                                                                                 \
  VORN_QW("13-" #R, 0) VORN_QF(4, 0)                                                                                 \
  VORN_QW("13-" #R, 1) VORN_QF(4, 1)

#define VORN_Q_PASS(steps)                                                                            \
  __asm__(steps                                                                                       \
          :                                                                                           \
          : [v] "r"(v), [t] "r"(t), [o] "r"(o)                                                        \
          : "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", \
            "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15")

// o gets the 2G accumulators of the lane whose vectors start at v (taps at
// t, one lane's column of the table), half 0 first.
template <std::size_t G>
VORN_AVX2 [[gnu::always_inline]] inline void quad_pass(const double* v, const double* t, __m256d* o) noexcept {
  if constexpr (G == 6) {
    VORN_Q_PASS(VORN_QZ(0) VORN_QZ(1) VORN_QZ(2) VORN_QZ(3) VORN_QZ(4) VORN_QZ(5) VORN_QZ(6) VORN_QZ(7) VORN_QZ(8)
                VORN_QZ(9) VORN_QZ(10) VORN_QZ(11) VORN_Q6_RUN3(0) VORN_Q6_RUN3(3) VORN_Q6_RUN3(6) VORN_Q6_RUN3(9)
                VORN_Q6_RUN3(12) VORN_Q6_RUN1(15) VORN_QS(0) VORN_QS(1) VORN_QS(2) VORN_QS(3) VORN_QS(4) VORN_QS(5)
                VORN_QS(6) VORN_QS(7) VORN_QS(8) VORN_QS(9) VORN_QS(10) VORN_QS(11));
  } else if constexpr (G == 5) {
    VORN_Q_PASS(VORN_QZ(0) VORN_QZ(1) VORN_QZ(2) VORN_QZ(3) VORN_QZ(4) VORN_QZ(5) VORN_QZ(6) VORN_QZ(7) VORN_QZ(8)
                VORN_QZ(9) VORN_Q5_RUN5(0) VORN_Q5_RUN5(5) VORN_Q5_RUN5(10) VORN_Q5_RUN1(15) VORN_QS(0) VORN_QS(1)
                VORN_QS(2) VORN_QS(3) VORN_QS(4) VORN_QS(5) VORN_QS(6) VORN_QS(7) VORN_QS(8) VORN_QS(9));
  } else if constexpr (G == 4) {
    VORN_Q_PASS(VORN_QZ(0) VORN_QZ(1) VORN_QZ(2) VORN_QZ(3) VORN_QZ(4) VORN_QZ(5) VORN_QZ(6) VORN_QZ(7)
                VORN_Q4_RUN7(0) VORN_Q4_RUN7(7) VORN_Q4_RUN2(14) VORN_QS(0) VORN_QS(1) VORN_QS(2) VORN_QS(3)
                VORN_QS(4) VORN_QS(5) VORN_QS(6) VORN_QS(7));
  } else if constexpr (G == 3) {
    VORN_Q_PASS(VORN_QZ(0) VORN_QZ(1) VORN_QZ(2) VORN_QZ(3) VORN_QZ(4) VORN_QZ(5) VORN_Q3_RUN9(0) VORN_Q3_RUN7(9)
                VORN_QS(0) VORN_QS(1) VORN_QS(2) VORN_QS(3) VORN_QS(4) VORN_QS(5));
  } else if constexpr (G == 2) {
    VORN_Q_PASS(VORN_QZ(0) VORN_QZ(1) VORN_QZ(2) VORN_QZ(3) VORN_Q2_RUN8(0) VORN_Q2_RUN8(8) VORN_QS(0) VORN_QS(1)
                VORN_QS(2) VORN_QS(3));
  } else {
    static_assert(G == 1);
    VORN_Q_PASS(VORN_QZ(0) VORN_QZ(1) VORN_Q1_RUN13(0) VORN_Q1_RUN3(13) VORN_QS(0) VORN_QS(1));
  }
}

// The fold of contract lanes for the 8G windows from b + 1, lanes[k][h][g]
// holding lane k of windows 8g + 4h … 8g + 4h + 3.
template <std::size_t G>
VORN_AVX2 [[gnu::always_inline]] inline void quad_fold(const __m256d (&a)[8][2][G], float* out) noexcept {
#pragma GCC unroll 8
  for (std::size_t g = 0; g < G; ++g) {
    for (std::size_t h = 0; h < 2; ++h) {
      const __m256d z =
          _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(a[4][h][g], a[0][h][g]), _mm256_add_pd(a[6][h][g], a[2][h][g])),
                        _mm256_add_pd(_mm256_add_pd(a[5][h][g], a[1][h][g]), _mm256_add_pd(a[7][h][g], a[3][h][g])));
      _mm_storeu_ps(out + 8 * g + 4 * h, _mm256_cvtpd_ps(z));
    }
  }
}

// out gets the 8G sums of the windows b + 1 + i, i < 8G, as floats.
template <std::size_t G>
VORN_AVX2 [[gnu::always_inline]] inline void quad_pass_sums(const double* b, const double* t, float* out) noexcept {
  alignas(32) __m256d lanes[8][2][G];
#pragma GCC unroll 1
  for (std::size_t k = 0; k < 8; ++k) quad_pass<G>(b + 1 + k, t + k, lanes[k][0]);
  quad_fold<G>(lanes, out);
}

template <std::size_t... G>
VORN_AVX2 [[gnu::always_inline]] inline void quad_passes(const double* b, const double* t, float* out) noexcept {
  std::size_t i = 0;
  ((quad_pass_sums<G>(b + i, t, out + i), i += 8 * G), ...);
}

VORN_AVX2 void quad_sums_run(const double* b, std::size_t n, const double* t, float* out) noexcept {
  // Groups of eight windows, six to a pass; a short end splits into passes
  // of five groups or fewer, as wide as it allows.
  std::size_t q = (n + 7) / 8;
  for (; q > 11; q -= 6, b += 48, out += 48) quad_pass_sums<6>(b, t, out);
  switch (q) {
    case 1: quad_passes<1>(b, t, out); break;
    case 2: quad_passes<2>(b, t, out); break;
    case 3: quad_passes<3>(b, t, out); break;
    case 4: quad_passes<4>(b, t, out); break;
    case 5: quad_passes<5>(b, t, out); break;
    case 6: quad_passes<6>(b, t, out); break;
    case 7: quad_passes<4, 3>(b, t, out); break;
    case 8: quad_passes<4, 4>(b, t, out); break;
    case 9: quad_passes<5, 4>(b, t, out); break;
    case 10: quad_passes<5, 5>(b, t, out); break;
    case 11: quad_passes<6, 5>(b, t, out); break;
    default: break;
  }
}
#undef VORN_Q_PASS
#undef VORN_Q6_RUN3
#undef VORN_Q6_RUN1
#undef VORN_Q5_RUN5
#undef VORN_Q5_RUN1
#undef VORN_Q4_RUN7
#undef VORN_Q4_RUN2
#undef VORN_Q3_RUN9
#undef VORN_Q3_RUN7
#undef VORN_Q3_STEPS_TO_11
#undef VORN_Q2_RUN8
#undef VORN_Q1_RUN13
#undef VORN_Q1_RUN3
#undef VORN_QS
#undef VORN_QZ
#undef VORN_QB
#undef VORN_QF
#undef VORN_QW

// Curve::process on sixteen lanes: the same NaN rule, clamp, index and
// interpolation expression, so each lane gives its bits. Off the straight
// run, one gather of neighbouring pairs per eight lanes in place of two of
// single points: the table repeats its last point, so the pair at the end
// holds it twice, as b does there.
VORN_AVX512 [[gnu::always_inline]] inline void curve16(const float* points, std::int32_t count,
                                                       const Curve::Line& line, const __m512& in,
                                                       __m512& out) noexcept {
  const __m512 x = _mm512_maskz_mov_ps(static_cast<__mmask16>(~_mm512_cmp_ps_mask(in, in, _CMP_UNORD_Q)), in);
  const __m512 zero = _mm512_setzero_ps();
  const __m512 last = _mm512_set1_ps(static_cast<float>(count - 1));
  __m512 p = _mm512_mul_ps(_mm512_mul_ps(_mm512_add_ps(x, _mm512_set1_ps(1.0f)), _mm512_set1_ps(0.5f)), last);
  p = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(p, zero, _CMP_LT_OQ), p, zero);
  p = _mm512_mask_blend_ps(_mm512_cmp_ps_mask(p, last, _CMP_GT_OQ), p, last);
  const __m512i a = _mm512_cvttps_epi32(p);
  const __m512 fa = _mm512_cvtepi32_ps(a);
  __m512 pa, pb;
  const __mmask16 inside = _mm512_cmpgt_epi32_mask(a, _mm512_set1_epi32(line.first - 1)) &
                           _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(line.last), a);
  if (inside == 0xFFFF) {
    const __m512 step = _mm512_set1_ps(line.step);
    const __m512 offset = _mm512_set1_ps(line.offset);
    pa = _mm512_add_ps(_mm512_mul_ps(fa, step), offset);
    pb = _mm512_add_ps(_mm512_mul_ps(_mm512_add_ps(fa, _mm512_set1_ps(1.0f)), step), offset);
  } else {
    const __m512i lo = _mm512_i32gather_epi64(_mm512_castsi512_si256(a), points, 4);
    const __m512i hi = _mm512_i32gather_epi64(_mm512_extracti64x4_epi64(a, 1), points, 4);
    pa = _mm512_castsi512_ps(_mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(lo)),
                                                _mm512_cvtepi64_epi32(hi), 1));
    pb = _mm512_castsi512_ps(_mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi64_epi32(_mm512_srli_epi64(lo, 32))),
                                                _mm512_cvtepi64_epi32(_mm512_srli_epi64(hi, 32)), 1));
  }
  out = _mm512_add_ps(pa, _mm512_mul_ps(_mm512_sub_ps(pb, pa), _mm512_sub_ps(p, fa)));
}

// The same on eight lanes for AVX2, with the pairs gathered four at a time.
VORN_AVX2 [[gnu::always_inline]] inline __m256 curve8(const float* points, std::int32_t count,
                                                      const Curve::Line& line, __m256 in) noexcept {
  const __m256 x = _mm256_and_ps(in, _mm256_cmp_ps(in, in, _CMP_ORD_Q));
  const __m256 zero = _mm256_setzero_ps();
  const __m256 last = _mm256_set1_ps(static_cast<float>(count - 1));
  __m256 p = _mm256_mul_ps(_mm256_mul_ps(_mm256_add_ps(x, _mm256_set1_ps(1.0f)), _mm256_set1_ps(0.5f)), last);
  p = _mm256_blendv_ps(p, zero, _mm256_cmp_ps(p, zero, _CMP_LT_OQ));
  p = _mm256_blendv_ps(p, last, _mm256_cmp_ps(p, last, _CMP_GT_OQ));
  const __m256i a = _mm256_cvttps_epi32(p);
  const __m256 fa = _mm256_cvtepi32_ps(a);
  __m256 pa, pb;
  const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(a, _mm256_set1_epi32(line.first - 1)),
                                          _mm256_cmpgt_epi32(_mm256_set1_epi32(line.last), a));
  if (_mm256_movemask_ps(_mm256_castsi256_ps(inside)) == 0xFF) {
    const __m256 step = _mm256_set1_ps(line.step);
    const __m256 offset = _mm256_set1_ps(line.offset);
    pa = _mm256_add_ps(_mm256_mul_ps(fa, step), offset);
    pb = _mm256_add_ps(_mm256_mul_ps(_mm256_add_ps(fa, _mm256_set1_ps(1.0f)), step), offset);
  } else {
    const auto* pairs = reinterpret_cast<const long long*>(points);
    const __m256 lo = _mm256_castsi256_ps(_mm256_i32gather_epi64(pairs, _mm256_castsi256_si128(a), 4));
    const __m256 hi = _mm256_castsi256_ps(_mm256_i32gather_epi64(pairs, _mm256_extracti128_si256(a, 1), 4));
    // Within each half: a of lanes 0 1 4 5, then 2 3 6 7; put back in order.
    pa = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0x88)), 0xD8));
    pb = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(lo, hi, 0xDD)), 0xD8));
  }
  return _mm256_add_ps(pa, _mm256_mul_ps(_mm256_sub_ps(pb, pa), _mm256_sub_ps(p, fa)));
}

bool has_wide_sums() noexcept {
  static const bool wide = vorn_base::cpu_has_avx512f();
  return wide;
}

bool has_quad_sums() noexcept {
  static const bool quad = vorn_base::cpu_has_avx2_fma();
  return quad;
}
#else
bool has_wide_sums() noexcept { return false; }
bool has_quad_sums() noexcept { return false; }
#endif

bool same_history(const History& a, const History& b) noexcept {
  return std::memcmp(a.window().data(), b.window().data(), taps * sizeof(float)) == 0;
}

bool same_bits(float a, float b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

std::array<float, taps> interpolation_taps() {
  std::array<float, taps> k{};
  const double pi = std::numbers::pi;
  for (std::size_t n = 0; n < taps; ++n) {
    const double dn = static_cast<double>(n);
    const double w = 0.42 - 0.5 * std::cos(2.0 * pi * (dn + 0.5) / 128.0) +
                     0.08 * std::cos(4.0 * pi * (dn + 0.5) / 128.0);
    const double u = pi * (dn - 63.5);
    k[n] = static_cast<float>(w * std::sin(u) / u);
  }
  return k;
}

std::array<float, taps> decimation_taps(const std::array<float, taps>& k) {
  std::array<float, taps> d{};
  for (std::size_t n = 0; n < taps; ++n) d[n] = k[n] / 2.0f;
  return d;
}

void fill_wide(WideRun& run, const std::array<float, taps>& k) noexcept {
  for (std::size_t p = 0; p < taps / 2; ++p) {
    const std::size_t j = (2 * p) | 7u;  // the last tap of this pair's block of eight
    const std::size_t i = (2 * p) & 7u;
    run[p] = {static_cast<double>(k[j - i]), static_cast<double>(k[j - i - 1])};
  }
}

const WideTable& wide_table() {
  // A function-local static is initialised exactly once even when several
  // threads build kernels at the same time.
  static const WideTable table = [] {
    WideTable t{};
    const auto k = interpolation_taps();
    fill_wide(t.interpolation, k);
    fill_wide(t.decimation, decimation_taps(k));
    return t;
  }();
  return table;
}

}  // namespace

bool wide_sums_supported() noexcept { return has_wide_sums() || has_quad_sums(); }

#if VORN_FMA_DOTS
void wide_sums_run(const double* b, std::size_t n, const double* t, float* out) noexcept {
  if (has_wide_sums()) {
    lane_sums_run(b, n, t, out);
  } else {
    quad_sums_run(b, n, t, out);
  }
}

void wide_sums_run_avx2(const double* b, std::size_t n, const double* t, float* out) noexcept {
  quad_sums_run(b, n, t, out);
}
#endif

Curve::Curve(std::vector<float> points) : points_(std::move(points)), count_(points_.size()) {
  VORN_INVARIANT(count_ >= 2, "a curve has two points or more");
  points_.push_back(points_.back());
  // The straight run through the middle point, if the points hold one: the
  // guard is the identity there, where nearly all of a mix's samples fall.
  const auto c = static_cast<std::int32_t>(count_ / 2 < count_ - 1 ? count_ / 2 : count_ - 2);
  const float step = points_[static_cast<std::size_t>(c) + 1] - points_[static_cast<std::size_t>(c)];
  const float offset = points_[static_cast<std::size_t>(c)] - static_cast<float>(c) * step;
  const auto on_line = [&](std::int32_t j) {
    const float v = static_cast<float>(j) * step + offset;
    return std::bit_cast<std::uint32_t>(v) == std::bit_cast<std::uint32_t>(points_[static_cast<std::size_t>(j)]);
  };
  if (on_line(c) && on_line(c + 1)) {
    std::int32_t first = c;
    std::int32_t last = c + 1;
    while (first > 0 && on_line(first - 1)) --first;
    while (last + 1 < static_cast<std::int32_t>(count_) && on_line(last + 1)) ++last;
    line_ = {first, last, step, offset};
  }
}

Curve Curve::output_guard() {
  std::vector<float> p(8193);
  for (std::size_t j = 0; j < p.size(); ++j) {
    const double x = static_cast<double>(j) / 4096.0 - 1.0;
    const double b = std::fabs(x);
    const double g = b <= 0.7 ? b : 0.7 + 0.19 * std::tanh((b - 0.7) / 0.19);
    const float v = static_cast<float>(x < 0.0 ? -g : g);
    VORN_INVARIANT(std::isfinite(v), "finite output guard curve");
    p[j] = v;
  }
  return Curve(std::move(p));
}

Curve Curve::tape() {
  std::vector<float> p(2048);
  for (std::size_t j = 0; j < p.size(); ++j) {
    const double x = 2.0 * static_cast<double>(j) / 2047.0 - 1.0;
    const float v = static_cast<float>(std::tanh(1.35 * x) / 0.874053287886007);
    VORN_INVARIANT(std::isfinite(v), "finite tape curve");
    p[j] = v;
  }
  return Curve(std::move(p));
}

Curve Curve::rhodes() {
  std::vector<float> p(2049);
  for (std::size_t j = 0; j < p.size(); ++j) {
    const double x = static_cast<double>(j) / 1024.0 - 1.0;
    const float v = static_cast<float>(std::tanh(1.8 * (x + 0.14 * x * x)) / 0.9468060128462683);
    VORN_INVARIANT(std::isfinite(v), "finite Rhodes curve");
    p[j] = v;
  }
  return Curve(std::move(p));
}

float History::convolve(std::span<const float, taps> kernel) const noexcept {
  std::array<float, taps> k;
  std::copy(kernel.begin(), kernel.end(), k.begin());
  WideRun run;
  fill_wide(run, k);
  return convolve_wide(run);
}

float History::convolve_wide(const WideRun& run) const noexcept {
  float out;
  const double* w = wide_window();
  const double* t = flat(run);
  dots_1(&w, &t, &out);
  return out;
}

std::array<float, 2> convolve_wide(const History& h0, const WideRun& r0, const History& h1,
                                   const WideRun& r1) noexcept {
  const std::array<const double*, 2> w{h0.wide_window(), h1.wide_window()};
  const std::array<const double*, 2> t{flat(r0), flat(r1)};
  std::array<float, 2> out;
  dots_2(w.data(), t.data(), out.data());
  return out;
}

std::array<float, 4> convolve_wide(const History& h0, const WideRun& r0, const History& h1, const WideRun& r1,
                                   const History& h2, const WideRun& r2, const History& h3,
                                   const WideRun& r3) noexcept {
  const std::array<const double*, 4> w{h0.wide_window(), h1.wide_window(), h2.wide_window(),
                                       h3.wide_window()};
  const std::array<const double*, 4> t{flat(r0), flat(r1), flat(r2), flat(r3)};
  std::array<float, 4> out;
  dots_4(w.data(), t.data(), out.data());
  return out;
}

void convolve_wide_run(const double* w, const WideRun& run, float* out, std::size_t n) noexcept {
  const double* t = flat(run);
  const std::array<const double*, 2> runs{t, t};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const std::array<const double*, 8> windows{w + i,     w + i + 1, w + i + 2, w + i + 3,
                                               w + i + 4, w + i + 5, w + i + 6, w + i + 7};
    dots_8_two_runs(windows.data(), runs.data(), out + i);
  }
  if (i + 4 <= n) {
    const std::array<const double*, 4> windows{w + i, w + i + 1, w + i + 2, w + i + 3};
    const std::array<const double*, 4> four{t, t, t, t};
    dots_4(windows.data(), four.data(), out + i);
    i += 4;
  }
  if (i + 2 <= n) {
    const std::array<const double*, 2> windows{w + i, w + i + 1};
    dots_2(windows.data(), runs.data(), out + i);
    i += 2;
  }
  if (i < n) {
    const double* window = w + i;
    dots_1(&window, &t, out + i);
  }
}

Kernel2x Kernel2x::create() {
  Kernel2x k;
  k.wide = &wide_table();
  k.interpolation = interpolation_taps();
  k.decimation = decimation_taps(k.interpolation);
  return k;
}

bool Shaper2x::same_state(const Shaper2x& other) const noexcept {
  return same_history(input_, other.input_) && same_history(even_, other.even_) &&
         same_history(odd_, other.odd_) && same_bits(pending_odd_, other.pending_odd_);
}

void Shaper4x::begin(float x) noexcept {
  input_.push(static_cast<double>(x));
  up_.push(input_.back(64));
  odd4_.push(static_cast<double>(pending_odd4_));
  down_odd_.push(static_cast<double>(pending_down_odd_));
}

float Shaper4x::middle(const Curve& curve, float a, float b) noexcept {
  even4_.push(curve.process(static_cast<float>(up_.back(64))));
  pending_odd4_ = curve.process(b);
  const float w0 = even4_.back(64);
  up_.push(static_cast<double>(a));
  odd4_.push(static_cast<double>(pending_odd4_));
  return w0;
}

float Shaper4x::finish(const Curve& curve, float w0, float c, float d, float e, float g) noexcept {
  even4_.push(curve.process(static_cast<float>(up_.back(64))));
  pending_odd4_ = curve.process(e);
  const float w1 = even4_.back(64);
  down_even_.push(0.5f * w0 + c);
  pending_down_odd_ = 0.5f * w1 + g;
  return 0.5f * down_even_.back(64) + d;
}

float Shaper4x::process(const Curve& curve, const Kernel2x& kernel, float x) noexcept {
  const double* interp = flat(kernel.wide->interpolation);
  const double* decim = flat(kernel.wide->decimation);
  begin(x);
  const std::array<const double*, 2> runs{interp, decim};
  // a, b on the interpolation run; c, d on the decimation run.
  std::array<float, 4> s;
  const std::array<const double*, 4> w{input_.window(), up_.window(), odd4_.window(), down_odd_.window()};
  dots_4_two_runs(w.data(), runs.data(), s.data());
  const float w0 = middle(curve, s[0], s[1]);
  std::array<float, 2> t;
  const std::array<const double*, 2> v{up_.window(), odd4_.window()};
  dots_2(v.data(), runs.data(), t.data());
  return finish(curve, w0, s[2], s[3], t[0], t[1]);
}

Frame Shaper4x::process_pair(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                             Frame frame) noexcept {
  const double* interp = flat(kernel.wide->interpolation);
  const double* decim = flat(kernel.wide->decimation);
  Shaper4x& l = pair[0];
  Shaper4x& r = pair[1];
  const bool settled_l = l.settled(frame[0]);
  if (r.settled(frame[1]) && settled_l) return {l.rest_output_, r.rest_output_};
  l.begin(frame[0]);
  r.begin(frame[1]);
  // Grouped by run so the windows of a group share the taps' loads: a, b of
  // each channel on the interpolation run, c, d on the decimation run.
  // s: a, b of each channel, then c, d of each channel.
  std::array<float, 8> s;
  std::array<float, 4> eg;
  const std::array<const double*, 8> w{l.input_.window(), l.up_.window(),   r.input_.window(),
                                       r.up_.window(),    l.odd4_.window(), l.down_odd_.window(),
                                       r.odd4_.window(),  r.down_odd_.window()};
  const std::array<const double*, 2> runs{interp, decim};
  dots_8_two_runs(w.data(), runs.data(), s.data());
  const float wl = l.middle(curve, s[0], s[1]);
  const float wr = r.middle(curve, s[2], s[3]);
  const std::array<const double*, 4> we{l.up_.window(), r.up_.window(), l.odd4_.window(), r.odd4_.window()};
  dots_4_two_runs(we.data(), runs.data(), eg.data());
  l.rest_output_ = l.finish(curve, wl, s[4], s[5], eg[0], eg[2]);
  r.rest_output_ = r.finish(curve, wr, s[6], s[7], eg[1], eg[3]);
  return {l.rest_output_, r.rest_output_};
}

// Per frame t of a chunk, the frame form pushes and sums (P = 128 older
// samples ahead of each stream, U the 2x stream, O the shaped odd 4x stream,
// E the shaped even one, DE, DO the decimated phases):
//   U[2t] = x[t - 64], U[2t + 1] = a[t] = interp · input ending at x[t]
//   b[t] = interp · U ending at U[2t], e[t] = interp · U ending at U[2t + 1]
//   E[2t] = curve(U[2t - 64]), E[2t + 1] = curve(U[2t - 63])
//   O[2t] = curve(e[t - 1]), O[2t + 1] = curve(b[t])
//   c[t] = decim · O ending at O[2t], g[t] = decim · O ending at O[2t + 1]
//   DE[t] = 0.5 E[2t - 64] + c[t], DO[t] = 0.5 E[2t - 65] + g[t - 1]
//   d[t] = decim · DO ending at DO[t], y[t] = 0.5 DE[t - 64] + d[t]
// Nothing flows back from a later stage to an earlier one, so each stage runs
// for the whole chunk before the next, with the same operations per value.
void Shaper4x::run_chunk(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                         const float* const* x, float* const* y, std::size_t m) noexcept {
  constexpr std::size_t P = taps;
  constexpr std::size_t K = block_chunk;
  const double* interp = flat(kernel.wide->interpolation);
  const double* decim = flat(kernel.wide->decimation);
  // Each stream: its history's window, then the chunk's new samples; the
  // wide copies are the ones the sums read.
  struct Streams {
    alignas(64) double in_w[P + K];
    alignas(64) double up_w[P + 2 * K];
    alignas(64) double odd_w[P + 2 * K];
    alignas(64) double down_odd_w[P + K];
    alignas(64) float in[P + K];
    alignas(64) float up[P + 2 * K];
    alignas(64) float odd[P + 2 * K];
    alignas(64) float even[P + 2 * K];
    alignas(64) float down_even[P + K];
    alignas(64) float down_odd[P + K];
  };
  std::array<Streams, 2> st;
  std::array<const double*, 4 * K> w;
  std::array<float, 4 * K> s;

  const auto prefix = [](float* to, double* to_wide, const double* h) noexcept {
    for (std::size_t i = 0; i < P; ++i) to[i] = static_cast<float>(h[i]);
    std::memcpy(to_wide, h, P * sizeof(double));
  };
  for (std::size_t c = 0; c < 2; ++c) {
    Streams& z = st[c];
    const Shaper4x& h = pair[c];
    prefix(z.in, z.in_w, h.input_.window());
    prefix(z.up, z.up_w, h.up_.window());
    prefix(z.odd, z.odd_w, h.odd4_.window());
    prefix(z.down_odd, z.down_odd_w, h.down_odd_.window());
    std::memcpy(z.even, h.even4_.window(), P * sizeof(float));
    std::memcpy(z.down_even, h.down_even_.window(), P * sizeof(float));
    for (std::size_t t = 0; t < m; ++t) {
      z.in[P + t] = x[c][t];
      z.in_w[P + t] = static_cast<double>(x[c][t]);
    }
  }

  // a: windows of both channels, left first.
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t t = 0; t < m; ++t) w[c * m + t] = st[c].in_w + t + 1;
  dots_many(w.data(), 2 * m, interp, s.data());
  for (std::size_t c = 0; c < 2; ++c) {
    Streams& z = st[c];
    for (std::size_t t = 0; t < m; ++t) {
      const float u = z.in[64 + t];
      const float a = s[c * m + t];
      z.up[P + 2 * t] = u;
      z.up[P + 2 * t + 1] = a;
      z.up_w[P + 2 * t] = static_cast<double>(u);
      z.up_w[P + 2 * t + 1] = static_cast<double>(a);
    }
    for (std::size_t k = 0; k < 2 * m; ++k) z.even[P + k] = curve.process(z.up[64 + k]);
  }

  // b, e interleaved per channel: window k of the 2x stream ends at U[k].
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t k = 0; k < 2 * m; ++k) w[c * 2 * m + k] = st[c].up_w + k + 1;
  dots_many(w.data(), 4 * m, interp, s.data());
  for (std::size_t c = 0; c < 2; ++c) {
    Streams& z = st[c];
    const float* be = s.data() + c * 2 * m;
    float pending = pair[c].pending_odd4_;
    for (std::size_t t = 0; t < m; ++t) {
      z.odd[P + 2 * t] = pending;
      z.odd[P + 2 * t + 1] = curve.process(be[2 * t]);
      pending = curve.process(be[2 * t + 1]);
    }
    pair[c].pending_odd4_ = pending;
    for (std::size_t k = 0; k < 2 * m; ++k) z.odd_w[P + k] = static_cast<double>(z.odd[P + k]);
  }

  // c, g interleaved per channel.
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t k = 0; k < 2 * m; ++k) w[c * 2 * m + k] = st[c].odd_w + k + 1;
  dots_many(w.data(), 4 * m, decim, s.data());
  for (std::size_t c = 0; c < 2; ++c) {
    Streams& z = st[c];
    const float* cg = s.data() + c * 2 * m;
    float pending = pair[c].pending_down_odd_;
    for (std::size_t t = 0; t < m; ++t) {
      z.down_even[P + t] = 0.5f * z.even[64 + 2 * t] + cg[2 * t];
      z.down_odd[P + t] = pending;
      pending = 0.5f * z.even[65 + 2 * t] + cg[2 * t + 1];
    }
    pair[c].pending_down_odd_ = pending;
    for (std::size_t t = 0; t < m; ++t) z.down_odd_w[P + t] = static_cast<double>(z.down_odd[P + t]);
  }

  // d.
  for (std::size_t c = 0; c < 2; ++c)
    for (std::size_t t = 0; t < m; ++t) w[c * m + t] = st[c].down_odd_w + t + 1;
  dots_many(w.data(), 2 * m, decim, s.data());
  for (std::size_t c = 0; c < 2; ++c) {
    Streams& z = st[c];
    Shaper4x& h = pair[c];
    for (std::size_t t = 0; t < m; ++t) y[c][t] = 0.5f * z.down_even[64 + t] + s[c * m + t];
    h.rest_output_ = y[c][m - 1];
    h.input_.assign(z.in_w + m);
    h.up_.assign(z.up_w + 2 * m);
    h.odd4_.assign(z.odd_w + 2 * m);
    h.down_odd_.assign(z.down_odd_w + m);
    h.even4_.assign(z.even + 2 * m);
    h.down_even_.assign(z.down_even + m);
  }
}

#if VORN_FMA_DOTS
// The block form on AVX-512: the same stages as run_chunk, each over the
// whole chunk in vectors. Streams are kept wide where sums read them; every
// float that the frame form stores is the double's exact narrowing.
struct Shaper4xBlock {
  static constexpr std::size_t P = taps;
  static constexpr std::size_t K = Shaper4x::block_chunk;
  static constexpr std::size_t KQ = Shaper4x::quad_chunk;
  // Room for ragged ends: groups of eight read and write a little past a
  // stream's last sample, values no kept sum reads.
  static constexpr std::size_t pad = 32;

#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 reports the intrinsics' own undefined inputs as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
  // The last lane of a, then the first seven of b.
  VORN_AVX512 static __m512d one_on(const __m512d& a, const __m512d& b) noexcept {
    return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(b), _mm512_castpd_si512(a), 7));
  }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  VORN_AVX512 static void run(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                              const float* const* x, float* const* y, std::size_t m) noexcept {
    const double* interp = flat(kernel.wide->interpolation);
    const double* decim = flat(kernel.wide->decimation);
    const float* points = curve.points().data();
    const auto count = static_cast<std::int32_t>(curve.points().size());
    const Curve::Line& line = curve.line();
    alignas(64) float s[2 * K + pad];
    std::fill_n(s, 2 * K + pad, 0.0f);
    const __m512i lo = _mm512_set_epi64(11, 3, 10, 2, 9, 1, 8, 0);
    const __m512i hi = _mm512_set_epi64(15, 7, 14, 6, 13, 5, 12, 4);
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256 half = _mm256_set1_ps(0.5f);
    for (std::size_t c = 0; c < 2; ++c) {
      Shaper4x& h = pair[c];
      double* in = h.input_.open(m);
      double* up = h.up_.open(2 * m);
      double* odd = h.odd4_.open(2 * m);
      double* down_odd = h.down_odd_.open(m);
      float* even = h.even4_.open(2 * m);
      float* down_even = h.down_even_.open(m);
      for (std::size_t t = 0; t < m; ++t) in[P + t] = static_cast<double>(x[c][t]);

      // a; the 2x stream interleaves x[t - 64] and a[t]; the even 4x phase.
      lane_sums_run(in, m, interp, s);
      for (std::size_t t = 0; t < m; t += 8) {
        const __m512d u = _mm512_loadu_pd(in + 64 + t);
        const __m512d a = _mm512_cvtps_pd(_mm256_loadu_ps(s + t));
        _mm512_storeu_pd(up + P + 2 * t, _mm512_permutex2var_pd(u, lo, a));
        _mm512_storeu_pd(up + P + 2 * t + 8, _mm512_permutex2var_pd(u, hi, a));
      }
      for (std::size_t k = 0; k < 2 * m; k += 16) {
        const __m512 u = _mm512_castpd_ps(_mm512_insertf64x4(
            _mm512_castpd256_pd512(_mm256_castps_pd(_mm512_cvtpd_ps(_mm512_loadu_pd(up + 64 + k)))),
            _mm256_castps_pd(_mm512_cvtpd_ps(_mm512_loadu_pd(up + 72 + k))), 1));
        __m512 e;
        curve16(points, count, line, u, e);
        _mm512_storeu_ps(even + P + k, e);
      }

      // b, e interleaved; shaped, each lands one place later in the odd
      // 4x stream, the last one pending for the next frame.
      lane_sums_run(up, 2 * m, interp, s);
      // Each vector is shifted a lane on from the last, so every store is
      // aligned rather than one across two cache lines.
      __m512d carry = _mm512_set1_pd(static_cast<double>(h.pending_odd4_));
      std::size_t ko = 0;
      for (; ko < 2 * m; ko += 16) {
        __m512 o;
        curve16(points, count, line, _mm512_loadu_ps(s + ko), o);
        const __m512d o0 = _mm512_cvtps_pd(_mm512_castps512_ps256(o));
        const __m512d o1 = _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(o), 1)));
        _mm512_store_pd(odd + P + ko, one_on(carry, o0));
        _mm512_store_pd(odd + P + 8 + ko, one_on(o0, o1));
        carry = o1;
      }
      _mm512_store_pd(odd + P + ko, one_on(carry, _mm512_setzero_pd()));
      h.pending_odd4_ = static_cast<float>(odd[P + 2 * m]);

      // c, g interleaved; with the even phase they split into the decimated
      // phases, the odd one a place later.
      lane_sums_run(odd, 2 * m, decim, s);
      carry = _mm512_set1_pd(static_cast<double>(h.pending_down_odd_));
      std::size_t td = 0;
      for (; td < m; td += 8) {
        const __m256 h0 = _mm256_add_ps(_mm256_mul_ps(half, _mm256_loadu_ps(even + 64 + 2 * td)),
                                        _mm256_loadu_ps(s + 2 * td));
        const __m256 h1 = _mm256_add_ps(_mm256_mul_ps(half, _mm256_loadu_ps(even + 72 + 2 * td)),
                                        _mm256_loadu_ps(s + 2 * td + 8));
        const __m256 p0 = _mm256_permutevar8x32_ps(h0, split);
        const __m256 p1 = _mm256_permutevar8x32_ps(h1, split);
        _mm256_storeu_ps(down_even + P + td, _mm256_permute2f128_ps(p0, p1, 0x20));
        const __m512d q = _mm512_cvtps_pd(_mm256_permute2f128_ps(p0, p1, 0x31));
        _mm512_store_pd(down_odd + P + td, one_on(carry, q));
        carry = q;
      }
      _mm512_store_pd(down_odd + P + td, one_on(carry, _mm512_setzero_pd()));
      h.pending_down_odd_ = static_cast<float>(down_odd[P + m]);

      // d and the output.
      lane_sums_run(down_odd, m, decim, s);
      for (std::size_t t = 0; t < m; t += 8)
        _mm256_storeu_ps(y[c] + t, _mm256_add_ps(_mm256_mul_ps(half, _mm256_loadu_ps(down_even + 64 + t)),
                                                 _mm256_loadu_ps(s + t)));
      h.rest_output_ = y[c][m - 1];
      h.input_.advance(m);
      h.up_.advance(2 * m);
      h.odd4_.advance(2 * m);
      h.down_odd_.advance(m);
      h.even4_.advance(2 * m);
      h.down_even_.advance(m);
    }
  }

  // The same stages on AVX2 with FMA, over the same streams, with the
  // four-lane sums; the rest is the frame form's arithmetic value by value.
  VORN_AVX2 static void run_quad(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                                 const float* const* x, float* const* y, std::size_t m) noexcept {
    const double* interp = flat(kernel.wide->interpolation);
    const double* decim = flat(kernel.wide->decimation);
    const float* points = curve.points().data();
    const auto count = static_cast<std::int32_t>(curve.points().size());
    const Curve::Line& line = curve.line();
    alignas(64) float s[2 * KQ + pad];
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    const __m256 half = _mm256_set1_ps(0.5f);
    // Eight values at a time: ragged ends run on into the pads, past what
    // any kept value reads. Each stage writes every value its sums and loads
    // read but two runs, and only those are cleared: the input past its last
    // sample, and the eight sums past the odd stream's that the decimation's
    // ragged end reads.
    const __m256d zero = _mm256_setzero_pd();
    for (std::size_t c = 0; c < 2; ++c) {
      Shaper4x& h = pair[c];
      double* in = h.input_.open_bare(m);
      double* up = h.up_.open_bare(2 * m);
      double* odd = h.odd4_.open_bare(2 * m);
      double* down_odd = h.down_odd_.open_bare(m);
      float* even = h.even4_.open_bare(2 * m);
      float* down_even = h.down_even_.open_bare(m);
      for (std::size_t t = 0; t < m; ++t) in[P + t] = static_cast<double>(x[c][t]);
      _mm256_storeu_pd(in + P + m, zero);
      _mm256_storeu_pd(in + P + m + 4, zero);

      // a; the 2x stream interleaves x[t - 64] and a[t]; the even 4x phase.
      quad_sums_run(in, m, interp, s);
      for (std::size_t t = 0; t < m; t += 4) {
        const __m256d u = _mm256_loadu_pd(in + 64 + t);
        const __m256d a = _mm256_cvtps_pd(_mm_loadu_ps(s + t));
        const __m256d l = _mm256_unpacklo_pd(u, a);
        const __m256d r = _mm256_unpackhi_pd(u, a);
        _mm256_storeu_pd(up + P + 2 * t, _mm256_permute2f128_pd(l, r, 0x20));
        _mm256_storeu_pd(up + P + 2 * t + 4, _mm256_permute2f128_pd(l, r, 0x31));
      }
      for (std::size_t k = 0; k < 2 * m; k += 8) {
        const __m256 u = _mm256_set_m128(_mm256_cvtpd_ps(_mm256_loadu_pd(up + 68 + k)),
                                         _mm256_cvtpd_ps(_mm256_loadu_pd(up + 64 + k)));
        _mm256_storeu_ps(even + P + k, curve8(points, count, line, u));
      }

      // b, e interleaved; shaped, each lands one place later in the odd
      // 4x stream, the last one pending for the next frame.
      quad_sums_run(up, 2 * m, interp, s);
      odd[P] = static_cast<double>(h.pending_odd4_);
      for (std::size_t k = 0; k < 2 * m; k += 8) {
        const __m256 o = curve8(points, count, line, _mm256_loadu_ps(s + k));
        _mm256_storeu_pd(odd + P + 1 + k, _mm256_cvtps_pd(_mm256_castps256_ps128(o)));
        _mm256_storeu_pd(odd + P + 5 + k, _mm256_cvtps_pd(_mm256_extractf128_ps(o, 1)));
      }
      h.pending_odd4_ = static_cast<float>(odd[P + 2 * m]);

      // c, g interleaved; with the even phase they split into the decimated
      // phases, the odd one a place later.
      quad_sums_run(odd, 2 * m, decim, s);
      _mm256_store_ps(s + (2 * m + 7) / 8 * 8, _mm256_castpd_ps(zero));
      down_odd[P] = static_cast<double>(h.pending_down_odd_);
      for (std::size_t t = 0; t < m; t += 8) {
        const __m256 h0 = _mm256_add_ps(_mm256_mul_ps(half, _mm256_loadu_ps(even + 64 + 2 * t)),
                                        _mm256_loadu_ps(s + 2 * t));
        const __m256 h1 = _mm256_add_ps(_mm256_mul_ps(half, _mm256_loadu_ps(even + 72 + 2 * t)),
                                        _mm256_loadu_ps(s + 2 * t + 8));
        const __m256 p0 = _mm256_permutevar8x32_ps(h0, split);
        const __m256 p1 = _mm256_permutevar8x32_ps(h1, split);
        _mm256_storeu_ps(down_even + P + t, _mm256_permute2f128_ps(p0, p1, 0x20));
        const __m256 q = _mm256_permute2f128_ps(p0, p1, 0x31);
        _mm256_storeu_pd(down_odd + P + 1 + t, _mm256_cvtps_pd(_mm256_castps256_ps128(q)));
        _mm256_storeu_pd(down_odd + P + 5 + t, _mm256_cvtps_pd(_mm256_extractf128_ps(q, 1)));
      }
      h.pending_down_odd_ = static_cast<float>(down_odd[P + m]);

      // d and the output.
      quad_sums_run(down_odd, m, decim, s);
      for (std::size_t t = 0; t < m; t += 8)
        _mm256_storeu_ps(y[c] + t, _mm256_add_ps(_mm256_mul_ps(half, _mm256_loadu_ps(down_even + 64 + t)),
                                                 _mm256_loadu_ps(s + t)));
      h.rest_output_ = y[c][m - 1];
      h.input_.advance(m);
      h.up_.advance(2 * m);
      h.odd4_.advance(2 * m);
      h.down_odd_.advance(m);
      h.even4_.advance(2 * m);
      h.down_even_.advance(m);
    }
  }
};
static_assert(Shaper4xBlock::K % 8 == 0 && Shaper4xBlock::KQ % 8 == 0,
              "the block's outputs are stored eight at a time");
#endif

void Shaper4x::process_pair(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                            std::span<const Frame> in, std::span<Frame> out) noexcept {
  if (has_wide_sums()) {
    run_block<Sums::wide>(pair, curve, kernel, in, out);
  } else if (has_quad_sums()) {
    run_block<Sums::quad>(pair, curve, kernel, in, out);
  } else {
    run_block<Sums::frames>(pair, curve, kernel, in, out);
  }
}

void Shaper4x::process_pair_portable(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                                     std::span<const Frame> in, std::span<Frame> out) noexcept {
  run_block<Sums::frames>(pair, curve, kernel, in, out);
}

void Shaper4x::process_pair_avx2(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                                 std::span<const Frame> in, std::span<Frame> out) noexcept {
  run_block<Sums::quad>(pair, curve, kernel, in, out);
}

template <Shaper4x::Sums S>
void Shaper4x::run_chunk_with(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                              const float* const* x, float* const* y, std::size_t m) noexcept {
#if VORN_FMA_DOTS
  if constexpr (S == Sums::wide) {
    Shaper4xBlock::run(pair, curve, kernel, x, y, m);
  } else if constexpr (S == Sums::quad) {
    Shaper4xBlock::run_quad(pair, curve, kernel, x, y, m);
  } else {
    run_chunk(pair, curve, kernel, x, y, m);
  }
#else
  run_chunk(pair, curve, kernel, x, y, m);
#endif
}

template <Shaper4x::Sums S>
void Shaper4x::run_block(std::array<Shaper4x, 2>& pair, const Curve& curve, const Kernel2x& kernel,
                         std::span<const Frame> in, std::span<Frame> out) noexcept {
  VORN_INVARIANT(in.size() == out.size(), "shaper block input and output of one size");
  constexpr std::size_t K = S == Sums::quad ? quad_chunk : block_chunk;
  Shaper4x& l = pair[0];
  Shaper4x& r = pair[1];
  std::array<std::array<float, K>, 2> x;
  std::array<std::array<float, K>, 2> y;
  // Per frame of the chunk: the filtered frame whose output it gives, or -1
  // for the output held before the chunk (frames resting on a held input).
  std::array<std::int32_t, K> from;
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t n = std::min(K, in.size() - i);
    if (l.repeats_ + n <= settle_frames || r.repeats_ + n <= settle_frames) {
      // A channel cannot settle within the chunk, so no frame rests: every
      // frame is filtered and the counters need only the chunk's end.
      for (std::size_t j = 0; j < n; ++j) {
        x[0][j] = in[i + j][0];
        x[1][j] = in[i + j][1];
      }
      l.count_repeats(x[0].data(), n);
      r.count_repeats(x[1].data(), n);
      const std::array<const float*, 2> xs{x[0].data(), x[1].data()};
      const std::array<float*, 2> ys{y[0].data(), y[1].data()};
      run_chunk_with<S>(pair, curve, kernel, xs.data(), ys.data(), n);
      for (std::size_t j = 0; j < n; ++j) out[i + j] = Frame{y[0][j], y[1][j]};
      i += n;
      continue;
    }
    // Both channels settled and every frame their held input: each frame
    // leaves every counter as it was and gives the held output. Without an
    // early exit, so that the test runs at the pace of the frames.
    std::uint64_t differ = 0;
    if (l.repeats_ > settle_frames && r.repeats_ > settle_frames) {
      const std::uint64_t held = std::uint64_t{l.held_bits_} | std::uint64_t{r.held_bits_} << 32;
      for (std::size_t j = 0; j < n; ++j) differ |= std::bit_cast<std::uint64_t>(in[i + j]) ^ held;
    } else {
      differ = 1;
    }
    if (differ == 0) {
      const Frame held{l.rest_output_, r.rest_output_};
      std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(i), n, held);
      i += n;
      continue;
    }
    std::size_t m = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const Frame f = in[i + j];
      const bool settled_l = l.settled(f[0]);
      if (!(r.settled(f[1]) && settled_l)) {
        x[0][m] = f[0];
        x[1][m] = f[1];
        ++m;
      }
      from[j] = static_cast<std::int32_t>(m) - 1;
    }
    const Frame held{l.rest_output_, r.rest_output_};
    if (m > 0) {
      const std::array<const float*, 2> xs{x[0].data(), x[1].data()};
      const std::array<float*, 2> ys{y[0].data(), y[1].data()};
      run_chunk_with<S>(pair, curve, kernel, xs.data(), ys.data(), m);
    }
    for (std::size_t j = 0; j < n; ++j) {
      const std::int32_t k = from[j];
      out[i + j] = k < 0 ? held : Frame{y[0][static_cast<std::size_t>(k)], y[1][static_cast<std::size_t>(k)]};
    }
    i += n;
  }
}

void Shaper4x::count_repeats(const float* x, std::size_t n) noexcept {
  // As n calls of settled leave the counters: the last value's run, or the
  // count carried on when the whole chunk repeats the held value.
  const auto last = std::bit_cast<std::uint32_t>(x[n - 1]);
  std::size_t run = 1;
  while (run < n && std::bit_cast<std::uint32_t>(x[n - 1 - run]) == last) ++run;
  const std::size_t count = run == n && last == held_bits_ ? repeats_ + n : run - 1;
  repeats_ = static_cast<std::uint32_t>(std::min<std::size_t>(count, settle_frames + 1));
  held_bits_ = last;
}

bool Shaper4x::settled(float x) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(x);
  if (bits != held_bits_) {
    held_bits_ = bits;
    repeats_ = 0;
    return false;
  }
  if (repeats_ <= settle_frames) {
    ++repeats_;
    return false;
  }
  return true;
}

bool Shaper4x::same_state(const Shaper4x& other) const noexcept {
  const auto same = [](const auto& a, const auto& b) noexcept {
    return std::memcmp(a.window(), b.window(), taps * sizeof(*a.window())) == 0;
  };
  return same(input_, other.input_) && same(up_, other.up_) && same(down_even_, other.down_even_) &&
         same(down_odd_, other.down_odd_) && same(even4_, other.even4_) && same(odd4_, other.odd4_) &&
         same_bits(pending_down_odd_, other.pending_down_odd_) && same_bits(pending_odd4_, other.pending_odd4_);
}

}  // namespace vorn_dsp::waveshaper
