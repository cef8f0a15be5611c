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
#include "dsp/blocks/src/wide_sums.h"

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VORN_WIDE_2X 1
#else
#define VORN_WIDE_2X 0
#endif

namespace vorn_dsp::waveshaper {

namespace {

static_assert(sizeof(WideRun) == taps * sizeof(double));

void shape_one(Shaper2x::ShapeBlock shape, float v, float& out) noexcept { shape.run(shape.context, &v, &out, 1); }

#if VORN_WIDE_2X

const double* flat_run(const WideRun& run) noexcept { return reinterpret_cast<const double*>(&run); }

const bool wide_sums = vorn_base::cpu_has_avx512f();
const bool quad_sums = !wide_sums && wide_sums_supported();

#endif

}  // namespace

#if VORN_WIDE_2X
struct Shaper2xBlock {
  static constexpr std::size_t P = taps;
  static constexpr std::size_t K = 128;
  // Room for ragged ends: the sums read up to 24 doubles past a stream's
  // last sample and write outputs up to the next multiple of sixteen.
  static constexpr std::size_t pad = 32;

  VORN_AVX512 static void run(Shaper2x& h, const Kernel2x& kernel, Shaper2x::ShapeBlock shape,
                              const float* x, float* y, std::size_t m) noexcept {
    run_stages(h, kernel, shape, x, y, m);
  }
  VORN_AVX2 static void run_quad(Shaper2x& h, const Kernel2x& kernel, Shaper2x::ShapeBlock shape,
                                 const float* x, float* y, std::size_t m) noexcept {
    run_stages(h, kernel, shape, x, y, m);
  }

  [[gnu::always_inline]] static void run_stages(Shaper2x& h, const Kernel2x& kernel, Shaper2x::ShapeBlock shape,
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
    wide_sums_run(in, m, flat_run(kernel.wide->interpolation), s);
    shape.run(shape.context, in_f + P - 64, even + P, m);
    // The shaped l, each a frame later in the odd stream, the last pending.
    odd_f[P] = h.pending_odd_;
    shape.run(shape.context, s, odd_f + P + 1, m);
    h.pending_odd_ = odd_f[P + m];
    for (std::size_t t = 0; t < m; ++t) odd[P + t] = static_cast<double>(odd_f[P + t]);

    wide_sums_run(odd, m, flat_run(kernel.wide->decimation), s);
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
  if (wide_sums || quad_sums) {
    for (std::size_t c = 0; c < 2; ++c) {
      for (std::size_t i = 0; i < n; i += Shaper2xBlock::K) {
        const std::size_t m = std::min(Shaper2xBlock::K, n - i);
        if (wide_sums) {
          Shaper2xBlock::run(pair[c], kernel, shape, x[c] + i, y[c] + i, m);
        } else {
          Shaper2xBlock::run_quad(pair[c], kernel, shape, x[c] + i, y[c] + i, m);
        }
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
