/*
 * Shapes samples through lookup curves, with oversampling to limit aliasing. A Curve is a table
 * over -1 to 1 read with linear interpolation. Kernel2x holds the filter taps, both as floats and
 * as a shared table of doubles laid out for the two-lane dot product. The shapers keep their past
 * samples in History objects plus a few pending values; Shaper4x doubles the rate twice, applies
 * the curve, and halves the rate twice, so its calls must follow the order of the samples.
 */
#include "dsp/src/waveshaper.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "base/src/saturate.h"

namespace vorn_dsp::waveshaper {

namespace {

[[noreturn]] void broken(const char* invariant) {
  std::fprintf(stderr, "%s\n", invariant);
  std::abort();
}

// Two-lane vectors of doubles; each lane is plain IEEE arithmetic, so the
// results are the same as scalar code summing in the same order.
typedef double Lanes __attribute__((vector_size(16)));

// Four two-lane running sums so the additions of consecutive groups do not
// wait on each other. `pair(q, h)` gives the two taps that meet window
// positions base + 2h and base + 2h + 1 of group q. The order of the sums is
// fixed, so results repeat.
template <typename Pair>
float dot(std::span<const float, taps> w, Pair&& pair) noexcept {
  Lanes s0 = {0.0, 0.0}, s1 = {0.0, 0.0}, s2 = {0.0, 0.0}, s3 = {0.0, 0.0};
  // Each pass takes two groups of four taps, walking the window from its end: q = 0 covers the
  // last eight positions.
  for (std::size_t q = 0; q < taps / 4; q += 2) {
    const std::size_t b0 = taps - 4 - 4 * q;
    const std::size_t b1 = b0 - 4;
    s0 += pair(q, 0) * Lanes{static_cast<double>(w[b0]), static_cast<double>(w[b0 + 1])};
    s1 += pair(q, 1) * Lanes{static_cast<double>(w[b0 + 2]), static_cast<double>(w[b0 + 3])};
    s2 += pair(q + 1, 0) * Lanes{static_cast<double>(w[b1]), static_cast<double>(w[b1 + 1])};
    s3 += pair(q + 1, 1) * Lanes{static_cast<double>(w[b1 + 2]), static_cast<double>(w[b1 + 3])};
  }
  const Lanes t = (s0 + s2) + (s1 + s3);
  return static_cast<float>(t[0] + t[1]);
}

// Compares bytes, not numbers: 0.0 and -0.0 count as different, and a NaN equals a NaN with the
// same bits.
bool same_history(const History& a, const History& b) noexcept {
  return std::memcmp(a.window().data(), b.window().data(), taps * sizeof(float)) == 0;
}

bool same_bits(float a, float b) noexcept { return std::memcmp(&a, &b, sizeof a) == 0; }

// Blackman-windowed sinc that finds the value halfway between two samples. The centre 63.5 lies
// between whole numbers, so u is never 0 and the division is defined. The two middle taps, n = 63
// and 64, are the largest at about 0.636.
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

// Halved because the delayed even samples enter the sum with weight 0.5; the two branches together
// then keep a constant signal at about its level.
std::array<float, taps> decimation_taps(const std::array<float, taps>& k) {
  std::array<float, taps> d{};
  for (std::size_t n = 0; n < taps; ++n) d[n] = k[n] / 2.0f;
  return d;
}

// Stores the taps in the reversed pairs that dot asks for, already widened to double: run[0] is
// {k[3], k[2]} and run[1] is {k[1], k[0]}. Changing this order means changing convolve_wide as
// well.
void fill_wide(std::array<std::array<double, 2>, taps / 2>& run, const std::array<float, taps>& k) {
  for (std::size_t g = 0; g < taps / 4; ++g) {
    run[2 * g] = {static_cast<double>(k[4 * g + 3]), static_cast<double>(k[4 * g + 2])};
    run[2 * g + 1] = {static_cast<double>(k[4 * g + 1]), static_cast<double>(k[4 * g])};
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

// Unchanged up to 0.7, then a tanh knee that joins with slope 1, so there is no corner. Full scale
// comes out at about 0.87. Point 4096 is exactly x = 0.
Curve Curve::output_guard() {
  std::vector<float> p(8193);
  for (std::size_t j = 0; j < p.size(); ++j) {
    const double x = static_cast<double>(j) / 4096.0 - 1.0;
    const double b = std::fabs(x);
    const double g = b <= 0.7 ? b : 0.7 + 0.19 * std::tanh((b - 0.7) / 0.19);
    const float v = static_cast<float>(x < 0.0 ? -g : g);
    if (!std::isfinite(v)) broken("finite output guard curve");
    p[j] = v;
  }
  return Curve(std::move(p));
}

Curve Curve::tape() {
  std::vector<float> p(2048);
  for (std::size_t j = 0; j < p.size(); ++j) {
    const double x = 2.0 * static_cast<double>(j) / 2047.0 - 1.0;
    // The divisor is tanh(1.35), so the ends of the table are -1 and 1.
    const float v = static_cast<float>(std::tanh(1.35 * x) / 0.874053287886007);
    if (!std::isfinite(v)) broken("finite tape curve");
    p[j] = v;
  }
  return Curve(std::move(p));
}

Curve Curve::rhodes() {
  std::vector<float> p(2049);
  for (std::size_t j = 0; j < p.size(); ++j) {
    const double x = static_cast<double>(j) / 1024.0 - 1.0;
    // The squared term makes the curve lopsided: x = 1 gives about 1.02, x = -1 about -0.96, while
    // 0 stays 0. Output can therefore slightly exceed 1.
    const float v = static_cast<float>(std::tanh(1.8 * (x + 0.14 * x * x)) / 0.9468060128462683);
    if (!std::isfinite(v)) broken("finite Rhodes curve");
    p[j] = v;
  }
  return Curve(std::move(p));
}

float Curve::process(float x) const noexcept {
  // NaN would slip through the clamp below and become an index.
  if (!std::isfinite(x)) x = 0.0f;
  const std::size_t m = points_.size();
  const float last = static_cast<float>(m - 1);
  // Maps -1 to 1 onto the table: with 2049 points, x = 0.25 lands on point 1280. Finite input
  // beyond that range takes the end points.
  float p = (x + 1.0f) * 0.5f * last;
  p = p < 0.0f ? 0.0f : (p > last ? last : p);
  const std::size_t a = vorn_base::to_usize(std::floor(p));
  // At the last point there is no right neighbour, so the point is paired with itself.
  const std::size_t b = a + 1 < m ? a + 1 : m - 1;
  const float pa = points_[a];
  return pa + (points_[b] - pa) * (p - static_cast<float>(a));
}

// Kernel tap j meets window position taps - 1 - j. Gives the same result as convolve_wide on a
// table filled from the same taps, since widening a float to double is exact.
float History::convolve(std::span<const float, taps> kernel) const noexcept {
  return dot(window(), [&kernel](std::size_t q, std::size_t half) noexcept {
    const std::size_t j = 4 * q + 3 - 2 * half;
    return Lanes{static_cast<double>(kernel[j]), static_cast<double>(kernel[j - 1])};
  });
}

float History::convolve_wide(const std::array<std::array<double, 2>, taps / 2>& run) const noexcept {
  // run[2q] holds taps (4q+3, 4q+2), run[2q+1] taps (4q+1, 4q).
  return dot(window(), [&run](std::size_t q, std::size_t half) noexcept {
    const auto& p = run[2 * q + half];
    return Lanes{p[0], p[1]};
  });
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

// Each input sample becomes two samples at double rate and four at quadruple rate, so the curve is
// evaluated four times per call. Each halving adds half of a delayed even sample to the filtered
// odd samples. The pushes and convolutions must keep their order, since each filter reads the
// history as it stands at that moment.
float Shaper4x::process(const Curve& curve, const Kernel2x& kernel, float x) noexcept {
  const auto& interp = kernel.wide->interpolation;
  const auto& decim = kernel.wide->decimation;
  input_.push(x);
  up_.push(input_.back(64));
  // The odd result of the previous call's second half enters its history only now, one step late.
  odd4_.push(pending_odd4_);
  down_odd_.push(pending_down_odd_);

  const float a = input_.convolve_wide(interp);
  // Must be taken before a is pushed: this is the point after the first double-rate sample, and e
  // below is the one after the second.
  const float b = up_.convolve_wide(interp);
  const float c = odd4_.convolve_wide(decim);
  const float d = down_odd_.convolve_wide(decim);

  even4_.push(curve.process(up_.back(64)));
  pending_odd4_ = curve.process(b);
  const float w0 = even4_.back(64);

  up_.push(a);
  odd4_.push(pending_odd4_);
  const float e = up_.convolve_wide(interp);
  const float g = odd4_.convolve_wide(decim);

  even4_.push(curve.process(up_.back(64)));
  pending_odd4_ = curve.process(e);
  const float w1 = even4_.back(64);

  down_even_.push(0.5f * w0 + c);
  // Held back until the next call, where it is pushed before d is computed.
  pending_down_odd_ = 0.5f * w1 + g;
  return 0.5f * down_even_.back(64) + d;
}

// The pending values count as state too, because the next call pushes them into the histories.
bool Shaper4x::same_state(const Shaper4x& other) const noexcept {
  return same_history(input_, other.input_) && same_history(up_, other.up_) &&
         same_history(down_even_, other.down_even_) && same_history(down_odd_, other.down_odd_) &&
         same_history(even4_, other.even4_) && same_history(odd4_, other.odd4_) &&
         same_bits(pending_down_odd_, other.pending_down_odd_) && same_bits(pending_odd4_, other.pending_odd4_);
}

}  // namespace vorn_dsp::waveshaper
