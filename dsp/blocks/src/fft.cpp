// Stockham auto-sorting FFT: radix-4 passes (one radix-2 pass last for odd
// powers of two), ping-ponging between the data and the scratch. Every pass
// reads and writes unit-stride runs, so no bit reversal is needed and the inner
// loops vectorise; each output element is computed the same way whatever the
// vector width, so results repeat bit for bit.
#include "dsp/blocks/src/fft.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

#include "base/src/target_clones.h"

namespace vorn_dsp::fft {
namespace {

// `count` radix-4 butterflies on four unit-stride runs, one twiddle triple for
// all of them.
[[gnu::always_inline]] inline void butterflies(const float* __restrict ar, const float* __restrict ai, const float* __restrict br,
                 const float* __restrict bi, const float* __restrict cr, const float* __restrict ci,
                 const float* __restrict dr, const float* __restrict di, float* __restrict y0r,
                 float* __restrict y0i, float* __restrict y1r, float* __restrict y1i, float* __restrict y2r,
                 float* __restrict y2i, float* __restrict y3r, float* __restrict y3i, std::size_t count,
                 const float* __restrict w) noexcept {
  const float c1r = w[0], c1i = w[1], c2r = w[2], c2i = w[3], c3r = w[4], c3i = w[5];
  for (std::size_t k = 0; k < count; ++k) {
    const float s0r = ar[k] + cr[k], s0i = ai[k] + ci[k];
    const float d0r = ar[k] - cr[k], d0i = ai[k] - ci[k];
    const float s1r = br[k] + dr[k], s1i = bi[k] + di[k];
    const float d1r = br[k] - dr[k], d1i = bi[k] - di[k];
    // (a - c) - i(b - d) and (a - c) + i(b - d)
    const float u1r = d0r + d1i, u1i = d0i - d1r;
    const float u3r = d0r - d1i, u3i = d0i + d1r;
    const float u2r = s0r - s1r, u2i = s0i - s1i;
    y0r[k] = s0r + s1r;
    y0i[k] = s0i + s1i;
    y1r[k] = u1r * c1r - u1i * c1i;
    y1i[k] = u1r * c1i + u1i * c1r;
    y2r[k] = u2r * c2r - u2i * c2i;
    y2i[k] = u2r * c2i + u2i * c2r;
    y3r[k] = u3r * c3r - u3i * c3i;
    y3i[k] = u3r * c3i + u3i * c3r;
  }
}

// One radix-4 pass over sub-transforms of length 4q with stride s, the inner
// loop running over the stride (s >= 4: twiddles are constant across it).
[[gnu::always_inline]] inline void radix4_by_stride(const float* xr, const float* xi, float* yr, float* yi, std::size_t s, std::size_t q,
                      const float* tw) noexcept {
  const std::size_t sq = s * q;
  for (std::size_t p = 0; p < q; ++p) {
    const float w[6] = {tw[p], tw[q + p], tw[2 * q + p], tw[3 * q + p], tw[4 * q + p], tw[5 * q + p]};
    const float* ar = xr + s * p;
    const float* ai = xi + s * p;
    float* y0r = yr + 4 * s * p;
    float* y0i = yi + 4 * s * p;
    butterflies(ar, ai, ar + sq, ai + sq, ar + 2 * sq, ai + 2 * sq, ar + 3 * sq, ai + 3 * sq, y0r, y0i, y0r + s,
                y0i + s, y0r + 2 * s, y0i + 2 * s, y0r + 3 * s, y0i + 3 * s, s, w);
  }
}

// Four lanes of single precision: the second pass (stride 4) holds exactly
// one vector per run, which a generic loop would spend on set-up.
typedef float Lanes __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Lanes load(const float* p) noexcept {
  Lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void store(float* p, Lanes v) noexcept { std::memcpy(p, &v, sizeof v); }

template <std::size_t S>
[[gnu::always_inline]] inline void radix4_short_stride(const float* __restrict xr, const float* __restrict xi,
                                                       float* __restrict yr, float* __restrict yi, std::size_t q,
                                                       const float* __restrict tw) noexcept {
  const std::size_t sq = S * q;
  for (std::size_t p = 0; p < q; ++p) {
    const float c1r = tw[p], c1i = tw[q + p], c2r = tw[2 * q + p], c2i = tw[3 * q + p], c3r = tw[4 * q + p],
                c3i = tw[5 * q + p];
    for (std::size_t v = 0; v < S; v += 4) {
      const float* ar = xr + S * p + v;
      const float* ai = xi + S * p + v;
      const Lanes a_r = load(ar), a_i = load(ai);
      const Lanes b_r = load(ar + sq), b_i = load(ai + sq);
      const Lanes c_r = load(ar + 2 * sq), c_i = load(ai + 2 * sq);
      const Lanes d_r = load(ar + 3 * sq), d_i = load(ai + 3 * sq);
      const Lanes s0r = a_r + c_r, s0i = a_i + c_i;
      const Lanes d0r = a_r - c_r, d0i = a_i - c_i;
      const Lanes s1r = b_r + d_r, s1i = b_i + d_i;
      const Lanes d1r = b_r - d_r, d1i = b_i - d_i;
      const Lanes u1r = d0r + d1i, u1i = d0i - d1r;
      const Lanes u3r = d0r - d1i, u3i = d0i + d1r;
      const Lanes u2r = s0r - s1r, u2i = s0i - s1i;
      float* y0r = yr + 4 * S * p + v;
      float* y0i = yi + 4 * S * p + v;
      store(y0r, s0r + s1r);
      store(y0i, s0i + s1i);
      store(y0r + S, u1r * c1r - u1i * c1i);
      store(y0i + S, u1r * c1i + u1i * c1r);
      store(y0r + 2 * S, u2r * c2r - u2i * c2i);
      store(y0i + 2 * S, u2r * c2i + u2i * c2r);
      store(y0r + 3 * S, u3r * c3r - u3i * c3i);
      store(y0i + 3 * S, u3r * c3i + u3i * c3r);
    }
  }
}

// The first radix-4 pass (stride 1): the inner loop runs over the twiddles.
[[gnu::always_inline]] inline void radix4_first(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                  float* __restrict yi, std::size_t q, const float* __restrict tw) noexcept {
  const float* w1r = tw;
  const float* w1i = tw + q;
  const float* w2r = tw + 2 * q;
  const float* w2i = tw + 3 * q;
  const float* w3r = tw + 4 * q;
  const float* w3i = tw + 5 * q;
  for (std::size_t p = 0; p < q; ++p) {
    const float a_r = xr[p], a_i = xi[p];
    const float b_r = xr[p + q], b_i = xi[p + q];
    const float c_r = xr[p + 2 * q], c_i = xi[p + 2 * q];
    const float d_r = xr[p + 3 * q], d_i = xi[p + 3 * q];
    const float s0r = a_r + c_r, s0i = a_i + c_i;
    const float d0r = a_r - c_r, d0i = a_i - c_i;
    const float s1r = b_r + d_r, s1i = b_i + d_i;
    const float d1r = b_r - d_r, d1i = b_i - d_i;
    const float u1r = d0r + d1i, u1i = d0i - d1r;
    const float u3r = d0r - d1i, u3i = d0i + d1r;
    const float u2r = s0r - s1r, u2i = s0i - s1i;
    yr[4 * p] = s0r + s1r;
    yi[4 * p] = s0i + s1i;
    yr[4 * p + 1] = u1r * w1r[p] - u1i * w1i[p];
    yi[4 * p + 1] = u1r * w1i[p] + u1i * w1r[p];
    yr[4 * p + 2] = u2r * w2r[p] - u2i * w2i[p];
    yi[4 * p + 2] = u2r * w2i[p] + u2i * w2r[p];
    yr[4 * p + 3] = u3r * w3r[p] - u3i * w3i[p];
    yi[4 * p + 3] = u3r * w3i[p] + u3i * w3r[p];
  }
}

// The closing radix-2 pass of an odd power of two: two halves, no twiddles.
[[gnu::always_inline]] inline void radix2_last(const float* __restrict xr, const float* __restrict xi, float* __restrict yr,
                 float* __restrict yi, std::size_t s) noexcept {
  for (std::size_t k = 0; k < s; ++k) {
    const float a_r = xr[k], a_i = xi[k], b_r = xr[k + s], b_i = xi[k + s];
    yr[k] = a_r + b_r;
    yi[k] = a_i + b_i;
    yr[k + s] = a_r - b_r;
    yi[k + s] = a_i - b_i;
  }
}

// Compiled for AVX2 and for the baseline, chosen once at load time. No pass
// contracts or reorders arithmetic, so both give the same bits.
VORN_TARGET_CLONES void run(std::size_t n, float* re, float* im, float* scratch,
                                                   const float* tw) noexcept {
  float* xr = re;
  float* xi = im;
  float* yr = scratch;
  float* yi = scratch + n;
  std::size_t s = 1;
  std::size_t len = n;
  for (; len >= 4; len /= 4) {
    const std::size_t q = len / 4;
    if (s == 1) {
      radix4_first(xr, xi, yr, yi, q, tw);
    } else if (s == 4) {
      radix4_short_stride<4>(xr, xi, yr, yi, q, tw);

    } else {
      radix4_by_stride(xr, xi, yr, yi, s, q, tw);
    }
    tw += 6 * q;
    s *= 4;
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  if (len == 2) {
    radix2_last(xr, xi, yr, yi, s);
    std::swap(xr, yr);
    std::swap(xi, yi);
  }
  if (xr != re) {
    std::memcpy(re, xr, n * sizeof(float));
    std::memcpy(im, xi, n * sizeof(float));
  }
}

}  // namespace

Result<Plan> Plan::create(std::size_t n) {
  if (n == 0 || n > max_size || !std::has_single_bit(n)) return std::unexpected(Error::InvalidParameter);
  Plan plan;
  plan.n_ = n;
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
        const double angle =
            -2.0 * std::numbers::pi * static_cast<double>(m * p) / static_cast<double>(len);
        tw[(2 * m - 2) * q + p] = static_cast<float>(std::cos(angle));
        tw[(2 * m - 1) * q + p] = static_cast<float>(std::sin(angle));
      }
    }
    tw += 6 * q;
  }
  return plan;
}

void Plan::forward(float* re, float* im, float* scratch) const noexcept {
  if (n_ >= 2) run(n_, re, im, scratch, twiddles_.data());
}

// Swapping real and imaginary parts around a forward transform conjugates the
// kernel: the inverse costs nothing extra.
void Plan::inverse(float* re, float* im, float* scratch) const noexcept { forward(im, re, scratch); }

}  // namespace vorn_dsp::fft
