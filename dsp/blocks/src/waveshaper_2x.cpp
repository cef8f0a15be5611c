// The 2x shaper's block form. Per frame t the frame form computes (I the
// input stream, O the shaped odd stream, E the shaped even stream, each with
// the 128 older samples of its history ahead of it):
//   l[t] = interp · I ending at x[t],  E[t] = shape(x[t - 64])
//   O[t] = shape(l[t - 1]),            o[t] = decim · O ending at O[t]
//   y[t] = 0.5 E[t - 64] + o[t]
// Nothing flows back from a later stage to an earlier one, so each stage runs
// over a whole chunk before the next, with the same operations per value.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "base/src/invariant.h"
#include "base/src/target_clones.h"
#include "dsp/blocks/src/waveshaper.h"

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VORN_WIDE_2X 1
#include <immintrin.h>
#else
#define VORN_WIDE_2X 0
#endif

namespace vorn_dsp::waveshaper {

namespace {

const double* flat_run(const WideRun& run) noexcept { return reinterpret_cast<const double*>(&run); }
static_assert(sizeof(WideRun) == taps * sizeof(double));

void shape_one(Shaper2x::ShapeBlock shape, float v, float& out) noexcept { shape.run(shape.context, &v, &out, 1); }

#if VORN_WIDE_2X
#define VORN_WIDE_2X_TARGET [[gnu::target("avx512f")]]

// The sums with the windows across the lanes, as the 4x shaper's block form
// runs them (waveshaper.cpp keeps the contract): lane j of a vector belongs
// to the window starting at b + 1 + j, and acc[g][k] is contract lane k of
// the windows 8g … 8g + 7. Each lane takes its products newest block first
// and the lanes fold as ((4 + 0) + (6 + 2)) + ((5 + 1) + (7 + 3)), so every
// sum has the bits of the frame form's.
template <int S>
VORN_WIDE_2X_TARGET [[gnu::always_inline]] inline __m512d shifted(const __m512d& lo, const __m512d& hi) noexcept {
  if constexpr (S == 8) {
    return hi;
  } else {
    return _mm512_castsi512_pd(_mm512_alignr_epi64(_mm512_castpd_si512(hi), _mm512_castpd_si512(lo), S));
  }
}

template <std::size_t G, std::size_t K>
VORN_WIDE_2X_TARGET [[gnu::always_inline]] inline void lane_tap(const double* base, const __m512d* blocks,
                                                                double tap_value, __m512d (*acc)[8]) noexcept {
  const __m512d tap = _mm512_set1_pd(tap_value);
#pragma GCC unroll 4
  for (std::size_t g = 0; g < G; ++g) {
    if constexpr (K < 2) {
      acc[g][K] = _mm512_fmadd_pd(tap, _mm512_loadu_pd(base + 8 * g + K + 1), acc[g][K]);
    } else {
      acc[g][K] = _mm512_fmadd_pd(tap, shifted<static_cast<int>(K) + 1>(blocks[g], blocks[g + 1]), acc[g][K]);
    }
  }
}

template <std::size_t G, std::size_t... K>
VORN_WIDE_2X_TARGET [[gnu::always_inline]] inline void lane_block(const double* base, const __m512d* blocks,
                                                                  const double* taps_of_block, __m512d (*acc)[8],
                                                                  std::index_sequence<K...>) noexcept {
  (lane_tap<G, K>(base, blocks, taps_of_block[K], acc), ...);
}

template <std::size_t G>
VORN_WIDE_2X_TARGET [[gnu::always_inline]] inline void lane_sums(const double* b, const double* t,
                                                                 float* out) noexcept {
  __m512d acc[G][8];
#pragma GCC unroll 4
  for (std::size_t g = 0; g < G; ++g)
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 8; ++k) acc[g][k] = _mm512_setzero_pd();
  for (std::size_t r = 0; r < taps / 8; ++r) {
    const double* base = b + taps - 8 - 8 * r;
    __m512d blocks[G + 1];
#pragma GCC unroll 4
    for (std::size_t j = 0; j <= G; ++j) blocks[j] = _mm512_load_pd(base + 8 * j);
    lane_block<G>(base, blocks, t + 8 * r, acc, std::make_index_sequence<8>{});
  }
#pragma GCC unroll 4
  for (std::size_t g = 0; g < G; ++g) {
    const __m512d* a = acc[g];
    const __m512d z = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(a[4], a[0]), _mm512_add_pd(a[6], a[2])),
                                    _mm512_add_pd(_mm512_add_pd(a[5], a[1]), _mm512_add_pd(a[7], a[3])));
    _mm256_storeu_ps(out + 8 * g, _mm512_cvtpd_ps(z));
  }
}

#if defined(__GNUC__) && !defined(__clang__)
// Carrying the shifted vectors over to the next block runs out of registers.
#pragma GCC push_options
#pragma GCC optimize("no-predictive-commoning")
#endif
// out[i] = the sum of the window b + 1 + i on run t for i < n, b 64-byte
// aligned; out is written up to the next multiple of sixteen.
VORN_WIDE_2X_TARGET void sums_run(const double* b, std::size_t n, const double* t, float* out) noexcept {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) lane_sums<2>(b + i, t, out + i);
  if (n - i > 8) {
    lane_sums<2>(b + i, t, out + i);
  } else if (n > i) {
    lane_sums<1>(b + i, t, out + i);
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

const bool wide_sums = vorn_base::cpu_has_avx512f();
#endif

}  // namespace

#if VORN_WIDE_2X
struct Shaper2xBlock {
  static constexpr std::size_t P = taps;
  static constexpr std::size_t K = 128;
  // Room for ragged ends: the sums read up to 24 doubles past a stream's
  // last sample and write outputs up to the next multiple of sixteen.
  static constexpr std::size_t pad = 32;

  VORN_WIDE_2X_TARGET static void run(Shaper2x& h, const Kernel2x& kernel, Shaper2x::ShapeBlock shape,
                                      const float* x, float* y, std::size_t m) noexcept {
    alignas(64) double in[P + K + pad];
    alignas(64) double odd[P + K + pad];
    alignas(64) float in_f[P + K];
    alignas(64) float odd_f[P + K + 1];
    alignas(64) float even[P + K];
    alignas(64) float s[K + pad];
    std::memcpy(in, h.input_.wide_window(), P * sizeof(double));
    std::memcpy(in_f, h.input_.window().data(), P * sizeof(float));
    std::memcpy(odd, h.odd_.wide_window(), P * sizeof(double));
    std::memcpy(even, h.even_.window().data(), P * sizeof(float));
    for (std::size_t t = 0; t < m; ++t) {
      in_f[P + t] = x[t];
      in[P + t] = static_cast<double>(x[t]);
    }
    std::fill_n(in + P + m, pad, 0.0);
    std::fill_n(odd + P + m, pad, 0.0);

    // l, and the even phase from the input 64 frames back.
    sums_run(in, m, flat_run(kernel.wide->interpolation), s);
    shape.run(shape.context, in_f + P - 64, even + P, m);
    // The shaped l, each a frame later in the odd stream, the last pending.
    odd_f[P] = h.pending_odd_;
    shape.run(shape.context, s, odd_f + P + 1, m);
    h.pending_odd_ = odd_f[P + m];
    for (std::size_t t = 0; t < m; ++t) odd[P + t] = static_cast<double>(odd_f[P + t]);

    sums_run(odd, m, flat_run(kernel.wide->decimation), s);
    for (std::size_t t = 0; t < m; ++t) y[t] = 0.5f * even[P - 64 + t] + s[t];

    h.input_.assign_wide(in + m);
    h.odd_.assign_wide(odd + m);
    h.even_.assign(even + m);
  }
};
#endif

void Shaper2x::process_pair_block(std::array<Shaper2x, 2>& pair, const Kernel2x& kernel, ShapeBlock shape,
                                  const float* const* x, float* const* y, std::size_t n) noexcept {
#if VORN_WIDE_2X
  if (wide_sums) {
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t i = 0; i < n; i += Shaper2xBlock::K) {
        Shaper2xBlock::run(pair[c], kernel, shape, x[c] + i, y[c] + i, std::min(Shaper2xBlock::K, n - i));
      }
    }
    return;
  }
#endif
  process_pair_block_portable(pair, kernel, shape, x, y, n);
}

void Shaper2x::process_pair_block_portable(std::array<Shaper2x, 2>& pair, const Kernel2x& kernel, ShapeBlock shape,
                                           const float* const* x, float* const* y, std::size_t n) noexcept {
  const auto one = [shape](float v) noexcept {
    float out;
    shape_one(shape, v, out);
    return out;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Frame f = process_pair_with(pair, kernel, one, Frame{x[0][i], x[1][i]});
    y[0][i] = f[0];
    y[1][i] = f[1];
  }
}

}  // namespace vorn_dsp::waveshaper
