#include "instrument-lab/src/capture/dsp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "base/src/target_clones.h"

namespace vorn_instrument_lab::capture::dsp {

namespace {

constexpr double pi = std::numbers::pi;

// One butterfly of the radix-2 form; the inverse uses the conjugate twiddle.
// Every path below runs exactly this arithmetic on every pair, so the bits
// are those of the plain stage-by-stage loop whatever the order of the pairs.
template <bool Inverse>
inline void butterfly(double& ur, double& ui, double& lr, double& li, double c, double d) {
  double tr, ti;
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

// One stage of half-size h over the whole list.
template <bool Inverse>
[[gnu::always_inline]] inline void stage_impl(double* __restrict re, double* __restrict im, std::size_t n, std::size_t h,
                              const double* __restrict c, const double* __restrict d) {
  for (std::size_t b = 0; b < n; b += 2 * h) {
    double* __restrict ur = re + b;
    double* __restrict ui = im + b;
    double* __restrict lr = re + b + h;
    double* __restrict li = im + b + h;
    for (std::size_t j = 0; j < h; ++j) butterfly<Inverse>(ur[j], ui[j], lr[j], li[j], c[j], d[j]);
  }
}

// Stages of half-size h and 2h in one pass: each group of four elements goes
// through both in registers, halving the trips through memory.
template <bool Inverse>
[[gnu::always_inline]] inline void stage_pair_impl(double* __restrict re, double* __restrict im, std::size_t n, std::size_t h,
                                   const double* __restrict c1, const double* __restrict d1,
                                   const double* __restrict c2, const double* __restrict d2) {
  for (std::size_t b = 0; b < n; b += 4 * h) {
    double* __restrict r0 = re + b;
    double* __restrict i0 = im + b;
    double* __restrict r1 = re + b + h;
    double* __restrict i1 = im + b + h;
    double* __restrict r2 = re + b + 2 * h;
    double* __restrict i2 = im + b + 2 * h;
    double* __restrict r3 = re + b + 3 * h;
    double* __restrict i3 = im + b + 3 * h;
    for (std::size_t j = 0; j < h; ++j) {
      double a0 = r0[j], b0 = i0[j], a1 = r1[j], b1 = i1[j];
      double a2 = r2[j], b2 = i2[j], a3 = r3[j], b3 = i3[j];
      butterfly<Inverse>(a0, b0, a1, b1, c1[j], d1[j]);
      butterfly<Inverse>(a2, b2, a3, b3, c1[j], d1[j]);
      butterfly<Inverse>(a0, b0, a2, b2, c2[j], d2[j]);
      butterfly<Inverse>(a1, b1, a3, b3, c2[j + h], d2[j + h]);
      r0[j] = a0, i0[j] = b0, r1[j] = a1, i1[j] = b1;
      r2[j] = a2, i2[j] = b2, r3[j] = a3, i3[j] = b3;
    }
  }
}

// The first two stages, whose inner runs are one and two pairs long, by
// groups of four.
template <bool Inverse>
[[gnu::always_inline]] inline void first_pair_impl(double* __restrict re, double* __restrict im, std::size_t n,
                                   const double* __restrict c, const double* __restrict d) {
  const double c1 = c[0], d1 = d[0];  // stage 1
  const double c20 = c[1], d20 = d[1], c21 = c[2], d21 = d[2];  // stage 2
  for (std::size_t b = 0; b < n; b += 4) {
    double a0 = re[b], b0 = im[b], a1 = re[b + 1], b1 = im[b + 1];
    double a2 = re[b + 2], b2 = im[b + 2], a3 = re[b + 3], b3 = im[b + 3];
    butterfly<Inverse>(a0, b0, a1, b1, c1, d1);
    butterfly<Inverse>(a2, b2, a3, b3, c1, d1);
    butterfly<Inverse>(a0, b0, a2, b2, c20, d20);
    butterfly<Inverse>(a1, b1, a3, b3, c21, d21);
    re[b] = a0, im[b] = b0, re[b + 1] = a1, im[b + 1] = b1;
    re[b + 2] = a2, im[b + 2] = b2, re[b + 3] = a3, im[b + 3] = b3;
  }
}


// Each direction compiled twice, for AVX2 and the baseline, with the same arithmetic.
VORN_TARGET_CLONES void stage_forward(double* re, double* im, std::size_t n, std::size_t h, const double* c,
                                      const double* d) {
  stage_impl<false>(re, im, n, h, c, d);
}
VORN_TARGET_CLONES void stage_inverse(double* re, double* im, std::size_t n, std::size_t h, const double* c,
                                      const double* d) {
  stage_impl<true>(re, im, n, h, c, d);
}
VORN_TARGET_CLONES void stage_pair_forward(double* re, double* im, std::size_t n, std::size_t h, const double* c1,
                                           const double* d1, const double* c2, const double* d2) {
  stage_pair_impl<false>(re, im, n, h, c1, d1, c2, d2);
}
VORN_TARGET_CLONES void stage_pair_inverse(double* re, double* im, std::size_t n, std::size_t h, const double* c1,
                                           const double* d1, const double* c2, const double* d2) {
  stage_pair_impl<true>(re, im, n, h, c1, d1, c2, d2);
}
VORN_TARGET_CLONES void first_pair_forward(double* re, double* im, std::size_t n, const double* c, const double* d) {
  first_pair_impl<false>(re, im, n, c, d);
}
VORN_TARGET_CLONES void first_pair_inverse(double* re, double* im, std::size_t n, const double* c, const double* d) {
  first_pair_impl<true>(re, im, n, c, d);
}

VORN_TARGET_CLONES void scale(double* __restrict re, double* __restrict im, std::size_t n, double k) {
  for (std::size_t i = 0; i < n; ++i) {
    re[i] = re[i] * k;
    im[i] = im[i] * k;
  }
}

template <bool Inverse>
void transform(double* re, double* im, std::size_t n, std::span<const std::pair<std::uint32_t, std::uint32_t>> swaps,
               const double* sc, const double* ss) {
  for (const auto& [i, j] : swaps) {
    std::swap(re[i], re[j]);
    std::swap(im[i], im[j]);
  }
  std::size_t h = 1;
  const unsigned stages = static_cast<unsigned>(std::countr_zero(n));
  if (stages % 2 == 1) {
    (Inverse ? stage_inverse : stage_forward)(re, im, n, 1, sc, ss);
    h = 2;
  } else {
    (Inverse ? first_pair_inverse : first_pair_forward)(re, im, n, sc, ss);
    h = 4;
  }
  for (; h < n; h *= 4)
    (Inverse ? stage_pair_inverse : stage_pair_forward)(re, im, n, h, sc + h - 1, ss + h - 1, sc + 2 * h - 1,
                                                        ss + 2 * h - 1);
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
    std::uint32_t r = 0;
    std::uint32_t v = static_cast<std::uint32_t>(i);
    for (unsigned b = 0; b < bits; ++b) {
      r = (r << 1) | (v & 1u);
      v >>= 1;
    }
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

void Fft::run(std::span<double> re, std::span<double> im, bool inverse) const {
  VORN_INVARIANT(re.size() == n_ && im.size() == n_, "FFT lists differ from the plan's size");
  if (inverse)
    transform<true>(re.data(), im.data(), n_, swaps_, stage_cos_.data(), stage_sin_.data());
  else
    transform<false>(re.data(), im.data(), n_, swaps_, stage_cos_.data(), stage_sin_.data());
}

std::vector<double> Fft::power(std::span<const double> window, std::span<const double> frame) const {
  std::vector<double> re(n_, 0.0), im(n_, 0.0);
  const std::size_t len = std::min({window.size(), frame.size(), n_});
  for (std::size_t i = 0; i < len; ++i) re[i] = window[i] * frame[i];
  forward(re, im);
  std::vector<double> out(n_ / 2 + 1);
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
  double s1 = z1, s2 = z2;
  for (std::size_t i = 0; i < input.size(); ++i) {
    const double x = input[i];
    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    out[i] = y;
  }
  z1 = s1;
  z2 = s2;
  return out;
}

void filter_bands(std::span<const double> left, std::span<const double> right, std::span<const Response> responses,
                  double rate, const BandStep& step) {
  const std::size_t half = vorn_base::to_usize(std::floor(rate / 2.0));
  const std::size_t len = left.size();
  const std::size_t want = len + 2 * half;
  const std::size_t n = want < 2 ? 4096 : std::clamp<std::size_t>(next_pow2(want), 4096, 524288);
  const std::size_t hop = n > 2 * half ? n - 2 * half : 1;
  const Fft fft = Fft::create(n);
  std::vector<std::vector<double>> gains(responses.size(), std::vector<double>(n / 2 + 1));
  for (std::size_t b = 0; b < responses.size(); ++b)
    for (std::size_t k = 0; k <= n / 2; ++k)
      gains[b][k] = responses[b](static_cast<double>(k) * rate / static_cast<double>(n));
  std::vector<std::vector<double>> out_l(responses.size(), std::vector<double>(len, 0.0));
  std::vector<std::vector<double>> out_r(responses.size(), std::vector<double>(len, 0.0));
  std::vector<double> re(n), im(n), br(n), bi(n);
  for (std::size_t s = 0; s < len; s += hop) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::int64_t at = static_cast<std::int64_t>(s) - static_cast<std::int64_t>(half) + static_cast<std::int64_t>(i);
      const bool inside = at >= 0 && static_cast<std::size_t>(at) < len;
      re[i] = inside ? left[static_cast<std::size_t>(at)] : 0.0;
      im[i] = inside && static_cast<std::size_t>(at) < right.size() ? right[static_cast<std::size_t>(at)] : 0.0;
    }
    fft.forward(re, im);
    const std::size_t count = std::min(hop, len - s);
    for (std::size_t b = 0; b < responses.size(); ++b) {
      const auto& g = gains[b];
      for (std::size_t i = 0; i < n; ++i) {
        const double gain = i <= n / 2 ? g[i] : g[n - i];
        br[i] = re[i] * gain;
        bi[i] = im[i] * gain;
      }
      fft.run(br, bi, true);
      for (std::size_t i = 0; i < count && half + i < n; ++i) {
        out_l[b][s + i] = br[half + i];
        out_r[b][s + i] = bi[half + i];
      }
    }
  }
  for (std::size_t b = 0; b < responses.size(); ++b) step(b, out_l[b], out_r[b]);
}

}  // namespace vorn_instrument_lab::capture::dsp
