#include "dsp/chain/src/reverb.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <limits>
#include <numbers>

#include <immintrin.h>

#include "base/src/frame.h"
#include "base/src/invariant.h"
#include "base/src/saturate.h"
#include "dsp/chain/src/coefficients.h"

// The block path's wide form and the loops only it calls.
#define VORN_WIDE [[gnu::target("avx512f,avx512vl,avx512dq,avx512bw")]]
// The block path's AVX2 form, with no more than AVX2 enabled.
#define VORN_AVX2_ALONE [[gnu::target("avx2")]]

namespace vorn_dsp::chain::reverb {

namespace {

constexpr std::array<double, 8> line_ms{31.71, 37.33, 41.87, 47.13, 53.29, 59.93, 67.73, 73.11};
constexpr std::array<double, 8> tap_ms{7.1, 11.3, 17.9, 23.3, 31.7, 43.1, 59.3, 79.1};
constexpr std::array<double, 8> tap_gain{0.84, 0.72, 0.63, 0.56, 0.47, 0.40, 0.32, 0.26};
constexpr std::array<double, 4> diffuser_ms{4.771, 3.595, 12.73, 9.307};
constexpr std::array<double, 4> modulation_hz{0.31, 0.47, 0.73, 1.07};
constexpr double largest_scale = 1.8;
constexpr double deepest_modulation = 0.0006;  // seconds, at modulation 1
constexpr double q = 0.7071067811865476;

constexpr const auto& signs = coefficients::hadamard_signs;

// The control periods one stage may span, and its frames: the AVX-512
// path's four, and eight elsewhere, which halves the cost of setting up
// each stage.
template <bool wide>
constexpr std::size_t most_periods = wide ? 4 : 8;
template <bool wide>
constexpr std::size_t most_frames = 16 * most_periods<wide>;

using Int4 = std::int32_t __attribute__((vector_size(16)));
// The lanes of a comparison of two Lane4s.
using Int8 = std::int64_t __attribute__((vector_size(32)));
using Float4 = float __attribute__((vector_size(16)));

// Lane choices. A conditional on whole vectors falls apart into one scalar
// branch per lane where the target lacks four-double vectors: there, `halves`
// runs it on two halves of two lanes as SSE2's compares and masks, which
// every x86-64 has. Both give the same bits.

// x, less one in the lanes where it has reached one.
template <bool halves>
[[gnu::always_inline]] inline void wrap(util::Lane4& x) noexcept {
  if constexpr (halves) {
    __m128d h[2];
    std::memcpy(h, &x, sizeof x);
    const __m128d one = _mm_set1_pd(1.0);
    for (__m128d& v : h) {
      const __m128d past = _mm_cmpge_pd(v, one);
      v = _mm_or_pd(_mm_and_pd(past, _mm_sub_pd(v, one)), _mm_andnot_pd(past, v));
    }
    std::memcpy(&x, h, sizeof x);
  } else {
    x = x >= 1.0 ? x - 1.0 : x;
  }
}

// x with the lanes within 1e-30 of zero made +0; NaN stays.
template <bool halves>
[[gnu::always_inline]] inline void flush(util::Lane4& x) noexcept {
  if constexpr (halves) {
    __m128d h[2];
    std::memcpy(h, &x, sizeof x);
    const __m128d tiny = _mm_set1_pd(1e-30);
    const __m128d low = _mm_set1_pd(-1e-30);
    for (__m128d& v : h) v = _mm_andnot_pd(_mm_and_pd(_mm_cmplt_pd(v, tiny), _mm_cmpgt_pd(v, low)), v);
    std::memcpy(&x, h, sizeof x);
  } else {
    x = (x < 1e-30 && x > -1e-30) ? util::Lane4{} : x;
  }
}

// Four floats as doubles, written lane by lane: code inlined from a function
// built for the baseline has its vector conversions split in halves before
// it reaches a wider target's clone, while this form becomes one conversion
// there.
[[gnu::always_inline]] inline void widen(util::Lane4& out, const Float4& f) noexcept {
  out = util::Lane4{f[0], f[1], f[2], f[3]};
}

std::size_t nearest(double x) noexcept { return vorn_base::to_usize(std::round(x)); }

std::size_t ring_size(std::size_t need) noexcept { return std::bit_ceil(std::max<std::size_t>(need, 1)); }

// Read after this frame's write: delay 0 is the sample just written.
double after(const util::DelayLine& l, std::size_t d) noexcept {
  return l.at_age(std::min(d, l.len() - 1));
}

// Read before this frame's write: delay d is the sample written d frames
// before the one this frame will write; past the ring, the oldest sample.
double before(const util::DelayLine& l, std::size_t d) noexcept {
  if (d >= l.len()) return l.at_age(l.len() - 1);
  return l.at_age(std::max<std::size_t>(d, 1) - 1);
}

float through(biquad::Biquad& b, double x) noexcept {
  return static_cast<float>(b.process(static_cast<double>(static_cast<float>(x))));
}

// The mono fold of one frame through its eight filters: the side keeps its
// highs, its lows go to the mid, whose lows are raised to hold both energies.
void fold_mono(std::span<biquad::Biquad, 8> f, double follower, double& mid_energy, double& side_energy, double& m,
               double& s) noexcept {
  const double side_high = through(f[1], through(f[0], s));
  const double side_low = through(f[3], through(f[2], s));
  const double mid_high = through(f[5], through(f[4], m));
  double mid_low = through(f[7], through(f[6], m));
  mid_energy += follower * (mid_low * mid_low - mid_energy);
  side_energy += follower * (side_low * side_low - side_energy);
  if (mid_energy > 1e-24) mid_low *= std::min(std::sqrt((side_energy + mid_energy) / mid_energy), 2.0);
  m = mid_low + mid_high;
  s = side_high;
}

// The Hadamard rows of one frame, or of four frames side by side, each summed
// in column order from zero as the frame path sums it; rows m and m + 4 share
// their first four terms. A product with a sign is the term or its negation,
// and adding a negation is subtracting.
template <class V>
[[gnu::always_inline]] inline void mix_rows(const V (&o)[8], V (&row)[8]) noexcept {
  for (std::size_t m = 0; m < 4; ++m) {
    V head = V{} + o[0];
    for (std::size_t k = 1; k < 4; ++k) head = signs[k][m] > 0.0 ? head + o[k] : head - o[k];
    V low = head;
    V high = head;
    for (std::size_t k = 4; k < 8; ++k) {
      if (signs[k][m] > 0.0) {
        low = low + o[k];
        high = high - o[k];
      } else {
        low = low - o[k];
        high = high + o[k];
      }
    }
    row[m] = low;
    row[m + 4] = high;
  }
}

// The late output's two sums of the eight lines, in line order.
template <class V>
[[gnu::always_inline]] inline void late_sums(const V (&o)[8], V& all, V& alternate) noexcept {
  all = o[0] + o[1] + o[2] + o[3] + o[4] + o[5] + o[6] + o[7];
  alternate = o[0] - o[1] + o[2] - o[3] + o[4] - o[5] + o[6] - o[7];
}

// Both input cuts on both sides, the low cut's output feeding the high cut
// as through() feeds it: one vector holds the low cut of frame n on each
// side and the high cut of frame n - lag, so that each value sees the same
// operations while the high cut waits on nothing recent (eight frames cover
// the wait of a value rounded, stored and read back). Step n takes frame n's
// input and gives frame n - lag's output; the first lag steps run the low
// cut only, the last lag the high cut only.
template <std::size_t most>
class CutPipe {
 public:
  static constexpr std::size_t lag = 8;

  CutPipe(const std::array<biquad::Biquad, 4>& cut, const float* left, const float* right, float* out_left,
          float* out_right) noexcept
      : left_(left), right_(right), out_left_(out_left), out_right_(out_right) {
    // Lanes: low cut left, low cut right, high cut left, high cut right.
    for (std::size_t m = 0; m < 4; ++m) {
      const biquad::Biquad& f = cut[m];
      b0_[m] = f.coefficients.b0;
      b1_[m] = f.coefficients.b1;
      b2_[m] = f.coefficients.b2;
      a1_[m] = f.coefficients.a1;
      a2_[m] = f.coefficients.a2;
      x1_[m] = f.x1;
      x2_[m] = f.x2;
      y1_[m] = f.y1;
      y2_[m] = f.y2;
    }
  }

  [[gnu::always_inline]] void low_only(std::size_t n) noexcept {
    Float4 out;
    step<1>(Float4{left_[n], right_[n], 0.0f, 0.0f}, out);
    low_[n] = {out[0], out[1]};
  }
  [[gnu::always_inline]] void both(std::size_t n) noexcept {
    Float4 out;
    step<0>(Float4{left_[n], right_[n], low_[n - lag][0], low_[n - lag][1]}, out);
    low_[n] = {out[0], out[1]};
    out_left_[n - lag] = out[2];
    out_right_[n - lag] = out[3];
  }
  [[gnu::always_inline]] void high_only(std::size_t n) noexcept {
    Float4 out;
    step<2>(Float4{0.0f, 0.0f, low_[n - lag][0], low_[n - lag][1]}, out);
    out_left_[n - lag] = out[2];
    out_right_[n - lag] = out[3];
  }
  void keep(std::array<biquad::Biquad, 4>& cut) const noexcept {
    for (std::size_t m = 0; m < 4; ++m) {
      biquad::Biquad& f = cut[m];
      f.x1 = x1_[m];
      f.x2 = x2_[m];
      f.y1 = y1_[m];
      f.y2 = y2_[m];
    }
  }

 private:
  using Lane4 = util::Lane4;
  // moving 0: every lane moves on; 1: only the low cut's; 2: only the high
  // cut's.
  template <int moving>
  [[gnu::always_inline]] void step(const Float4& in, Float4& out) noexcept {
    Lane4 x;
    widen(x, in);
    const Lane4 y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    if constexpr (moving == 0) {
      x2_ = x1_;
      x1_ = x;
      y2_ = y1_;
      y1_ = y;
    } else if constexpr (moving == 1) {
      x2_ = __builtin_shufflevector(x1_, x2_, 0, 1, 6, 7);
      x1_ = __builtin_shufflevector(x, x1_, 0, 1, 6, 7);
      y2_ = __builtin_shufflevector(y1_, y2_, 0, 1, 6, 7);
      y1_ = __builtin_shufflevector(y, y1_, 0, 1, 6, 7);
    } else {
      x2_ = __builtin_shufflevector(x2_, x1_, 0, 1, 6, 7);
      x1_ = __builtin_shufflevector(x1_, x, 0, 1, 6, 7);
      y2_ = __builtin_shufflevector(y2_, y1_, 0, 1, 6, 7);
      y1_ = __builtin_shufflevector(y1_, y, 0, 1, 6, 7);
    }
    out = __builtin_convertvector(y, Float4);
  }

  const float* left_;
  const float* right_;
  float* out_left_;
  float* out_right_;
  Lane4 b0_, b1_, b2_, a1_, a2_, x1_, x2_, y1_, y2_;
  // The low cut's outputs, rounded, left and right.
  alignas(16) std::array<std::array<float, 2>, most + lag> low_;
};

}  // namespace

Lengths Lengths::make(double size, double predelay, double rate) noexcept {
  Lengths l;
  const double s = 0.3 * std::pow(6.0, std::clamp(size, 0.0, 1.0));
  l.predelay = nearest(std::clamp(predelay, 0.0, 0.3) * rate);
  for (std::size_t i = 0; i < 8; ++i) {
    l.lines[i] = std::max<std::size_t>(nearest(line_ms[i] / 1000.0 * s * rate), 2);
    l.taps[i] = l.predelay + std::max<std::size_t>(nearest(tap_ms[i] / 1000.0 * s * rate), 1);
  }
  return l;
}

namespace {

[[gnu::always_inline]] inline double read_late(const util::DelayLine& line, std::size_t n, double& state,
                                               double offset) noexcept {
  if (offset <= 0.0) {
    const double y = before(line, n);
    state = y;
    return y;
  }
  const double x = static_cast<double>(n) - 1.0 + offset;
  const double e = std::floor(x - 0.5);
  const std::size_t f = vorn_base::to_usize(std::max(e, 0.0));
  const double a = before(line, f + 1);
  const double b = before(line, f + 2);
  const double delta = x - e;
  const double eta = (1.0 - delta) / (1.0 + delta);
  double y = b + eta * a - eta * state;
  if (std::abs(y) < 1e-30) y = 0.0;
  state = y;
  return y;
}

}  // namespace

double late_read(const util::DelayLine& line, std::size_t n, double& state, double offset) noexcept {
  return read_late(line, n, state, offset);
}

namespace {

std::array<util::DelayLine, 8> make_lines(double rate) {
  // Room for the longest line, the deepest modulated read (up to twice the
  // depth) and the interpolator's reach of two samples beyond it.
  auto line = [rate](std::size_t i) {
    return util::DelayLine(vorn_base::to_usize(
        std::floor((line_ms[i] / 1000.0 * largest_scale + 2.0 * deepest_modulation) * rate)) + 4);
  };
  return {line(0), line(1), line(2), line(3), line(4), line(5), line(6), line(7)};
}

Allpass make_allpass(double ms, double rate) {
  Allpass a;
  a.delay = std::max<std::size_t>(nearest(ms / 1000.0 * rate), 2);
  a.ring.assign(ring_size(a.delay + 6), 0.0f);
  a.mask = a.ring.size() - 1;
  return a;
}

}  // namespace

Reverb::Reverb(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec)
    : predelay_{util::DelayLine(vorn_base::to_usize(std::floor(0.4424425 * spec.rate))),
                util::DelayLine(vorn_base::to_usize(std::floor(0.4424425 * spec.rate)))},
      lines_(make_lines(spec.rate)),
      rate_(spec.rate) {
  VORN_INVARIANT(values.size() >= Count, "a reverb is built from thirteen values");
  for (std::size_t i = 0; i < Count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  for (std::size_t k = 0; k < 4; ++k) {
    diffusers_[0][k] = make_allpass(diffuser_ms[k], spec.rate);
    diffusers_[1][k] = make_allpass(diffuser_ms[k] * 1.071, spec.rate);
  }
  current_ = Lengths::make(values[Size], values[Predelay], spec.rate);
  next_ = current_;
  fade_ = 1.0;
  fade_step_ = 1.0 / std::max(0.03 * spec.rate, 1.0);
  follower_ = 1.0 - std::exp(-1.0 / (0.03 * spec.rate));
  offset_ = std::max<std::size_t>(nearest(0.0000625 * spec.rate), 1);
  util::Pcg32 random = util::Pcg32::stream(seed, 0);
  for (double& p : phases_) p = random.uniform();
  for (std::size_t j = 0; j < 4; ++j) {
    phase_steps_[j] = modulation_hz[j] / spec.rate;
    const double w = 2.0 * std::numbers::pi * (modulation_hz[j] / spec.rate);
    turn_sin_[j] = std::sin(w);
    turn_cos_[j] = std::cos(w);
  }
  derive();
  anchor();
}

void Reverb::anchor() noexcept {
  // sincos gives sin's and cos's own bits, at less than the cost of both.
  for (std::size_t j = 0; j < 4; ++j) ::sincos(2.0 * std::numbers::pi * phases_[j], &sin_[j], &cos_[j]);
}

void Reverb::turn() noexcept {
  for (std::size_t j = 0; j < 4; ++j) {
    phases_[j] += phase_steps_[j];
    if (phases_[j] >= 1.0) phases_[j] -= 1.0;
  }
  for (std::size_t j = 0; j < 4; ++j) {
    const double s = sin_[j];
    const double c = cos_[j];
    sin_[j] = s * turn_cos_[j] + c * turn_sin_[j];
    cos_[j] = c * turn_cos_[j] - s * turn_sin_[j];
  }
}

void Reverb::set(std::size_t param, double value) noexcept {
  if (param < Count) smooth_[param].target = value;
}

void Reverb::derive() noexcept {
  const double decay = v(Decay);
  const double t_mid = decay * rate_;
  const double t_low = v(BassRatio) * decay * rate_;
  const double t_high = (1.0 - 0.9 * v(Damping)) * decay * rate_;
  const double td = std::tan(std::numbers::pi * std::min(v(DampingHz), 0.45 * rate_) / rate_);
  const double tb = std::tan(std::numbers::pi * std::min(200.0, 0.45 * rate_) / rate_);
  for (std::size_t i = 0; i < 8; ++i) {
    const double n = static_cast<double>(next_.lines[i]);
    const double g_mid = std::pow(10.0, -3.0 * n / t_mid);
    const double g_low = std::pow(10.0, -3.0 * n / t_low);
    const double g_high = std::pow(10.0, -3.0 * n / t_high);
    damping_.b0[i] = (td * g_mid + g_high) / (td + 1.0);
    damping_.b1[i] = (td * g_mid - g_high) / (td + 1.0);
    damping_.a1[i] = (td - 1.0) / (td + 1.0);
    const double r = g_low / g_mid;
    bass_.b0[i] = (r * tb + 1.0) / (tb + 1.0);
    bass_.b1[i] = (r * tb - 1.0) / (tb + 1.0);
    bass_.a1[i] = (tb - 1.0) / (tb + 1.0);
  }
  late_gain_ = 1.8 * std::pow(2.0 / std::max(decay, 0.2), 0.25);
  using biquad::FilterType;
  const auto low_cut = util::rbj(FilterType::Highpass, rate_, v(LowCut), q, 0.0);
  const auto high_cut = util::rbj(FilterType::Lowpass, rate_, v(HighCut), q, 0.0);
  const auto cross_high = util::rbj(FilterType::Highpass, rate_, v(MonoBelow), q, 0.0);
  const auto cross_low = util::rbj(FilterType::Lowpass, rate_, v(MonoBelow), q, 0.0);
  filters_[0].coefficients = filters_[1].coefficients = low_cut;
  filters_[2].coefficients = filters_[3].coefficients = high_cut;
  for (const std::size_t k : {4u, 5u, 8u, 9u}) filters_[k].coefficients = cross_high;
  for (const std::size_t k : {6u, 7u, 10u, 11u}) filters_[k].coefficients = cross_low;
  refresh();
}

void Reverb::refresh() noexcept {
  active_.low_cut = v(LowCut) > 20.0;
  active_.high_cut = v(HighCut) < 20000.0;
  active_.early = v(Early) > 0.0;
  active_.diffusion = 0.72 * v(Diffusion) > 0.0;
  active_.modulation = v(Modulation) * 0.6 / 1000.0 * rate_ > 0.0;
  active_.bass = v(BassRatio) != 1.0;
  active_.mono = v(MonoBelow) > 20.0;
}

const Lengths& Reverb::wanted() noexcept {
  const double size = smooth_[Size].target;
  const double predelay = smooth_[Predelay].target;
  if (!(size == wanted_size_ && predelay == wanted_predelay_)) {
    wanted_ = Lengths::make(size, predelay, rate_);
    wanted_size_ = size;
    wanted_predelay_ = predelay;
  }
  return wanted_;
}

void Reverb::control() noexcept {
  bool changed = false;
  if (fade_ >= 1.0) {
    if (wanted() != current_) {
      next_ = wanted_;
      fade_ = 0.0;
      state_next_ = state_now_;
      changed = true;
    }
  }
  const bool moving = std::any_of(smooth_.begin(), smooth_.end(), [](const util::Smooth& s) { return s.moving(); });
  if (!moving) {
    if (changed) derive();
    return;
  }
  for (util::Smooth& s : smooth_) s.advance(16);
  derive();
}

void Reverb::tick() noexcept {
  if (util::control_due(countdown_)) {
    control();
    if (active_.modulation) anchor();
  }
}

void Reverb::process(float& left, float& right) noexcept { frame(left, right); }

template <bool wide, bool halves>
[[gnu::always_inline]] inline std::size_t Reverb::run(std::span<float> left, std::span<float> right) noexcept {
  const std::size_t n = left.size();
  auto settled = [this] {
    return std::none_of(smooth_.begin(), smooth_.end(), [](const util::Smooth& s) { return s.moving(); }) &&
           wanted() == current_;
  };
  std::size_t i = 0;
  while (i < n) {
    // The frames up to the next control step share every setting.
    if (countdown_ == 0) {
      control();
      if (active_.modulation) anchor();
      countdown_ = 16;
    }
    // While no setting moves and no size change is due, the next control
    // steps only re-anchor the modulation: one stage may run over several
    // periods and re-anchor where they meet. Should it fail, the periods run
    // one at a time below.
    if (n - i > countdown_ && fade_ >= 1.0 && settled()) {
      std::size_t c = std::min<std::size_t>(n - i, countdown_ + 16 * (most_periods<wide> - 1));
      // Rings too short for that many (at low rates): fewer periods.
      if constexpr (!wide)
        while (c > countdown_ + 16 && !stageable(c)) c = countdown_ + 16 * ((c - countdown_ - 1) / 16);
      if (stageable(c) && staged<wide, halves>(&left[i], &right[i], c)) {
        countdown_ = static_cast<std::uint32_t>((16 - (c - countdown_) % 16) % 16);
        i += c;
        continue;
      }
    }
    const std::size_t c = std::min<std::size_t>(n - i, countdown_);
    const bool done = stageable(c) && staged<wide, halves>(&left[i], &right[i], c);
    countdown_ -= static_cast<std::uint32_t>(c);
    if (!done) {
      for (std::size_t j = 0; j < c; ++j) {
        body(left[i + j], right[i + j]);
        if (!(std::isfinite(left[i + j]) && std::isfinite(right[i + j]))) {
          countdown_ += static_cast<std::uint32_t>(c - j - 1);
          return i + j + 1;
        }
      }
    }
    i += c;
  }
  return n;
}

namespace {

// The early taps where every run is read in place, eight frames to a vector
// with each side's sum held in a register: each tap's term and the order of
// the sums are the four-lane loop's.
VORN_WIDE void early_taps(const std::array<const float*, 8>& own, const std::array<const float*, 8>& other,
                          double level, std::size_t c, double* left, double* right) noexcept {
  const __m512d level8 = _mm512_set1_pd(level);
  const __m512d near = _mm512_set1_pd(0.7);
  const __m512d far = _mm512_set1_pd(0.3);
  for (std::size_t j = 0; j < c; j += 8) {
    const __mmask8 live = c - j >= 8 ? __mmask8{0xff} : static_cast<__mmask8>((1u << (c - j)) - 1);
    __m512d side[2] = {_mm512_setzero_pd(), _mm512_setzero_pd()};
    for (std::size_t k = 0; k < 8; ++k) {
      const __m256 of = live == 0xff ? _mm256_loadu_ps(own[k] + j) : _mm256_maskz_loadu_ps(live, own[k] + j);
      const __m256 tf = live == 0xff ? _mm256_loadu_ps(other[k] + j) : _mm256_maskz_loadu_ps(live, other[k] + j);
      const __m512d o = _mm512_maskz_cvtps_pd(live, of);
      const __m512d t = _mm512_maskz_cvtps_pd(live, tf);
      const __m512d term = _mm512_mul_pd(
          _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(near, o), _mm512_mul_pd(far, t)), _mm512_set1_pd(tap_gain[k])),
          level8);
      side[k % 2] = _mm512_add_pd(side[k % 2], term);
    }
    if (live == 0xff) {
      _mm512_storeu_pd(left + j, side[0]);
      _mm512_storeu_pd(right + j, side[1]);
    } else {
      _mm512_mask_storeu_pd(left + j, live, side[0]);
      _mm512_mask_storeu_pd(right + j, live, side[1]);
    }
  }
}

// One diffuser over a stage's frames, eight frames to a vector, split where
// its ring wraps as the four-lane path splits it.
VORN_WIDE void diffuse(Allpass& a, double* x, std::size_t c, double g) noexcept {
  const __m512d g8 = _mm512_set1_pd(g);
  const __m512d tiny = _mm512_set1_pd(1e-30);
  const __m512d low = _mm512_set1_pd(-1e-30);
  const std::size_t from = (a.position - a.delay) & a.mask;
  for (std::size_t start = 0; start < c;) {
    const std::size_t r = (from + start) & a.mask;
    const std::size_t o = (a.position + start) & a.mask;
    const std::size_t n = std::min({c - start, a.ring.size() - r, a.ring.size() - o});
    const float* z = a.ring.data() + r;
    float* w = a.ring.data() + o;
    double* v = x + start;
    std::size_t t = 0;
    for (; t + 8 <= n; t += 8) {
      const __m512d zd = _mm512_maskz_cvtps_pd(0xff, _mm256_loadu_ps(z + t));
      const __m512d xd = _mm512_loadu_pd(v + t);
      const __m512d wd = _mm512_add_pd(xd, _mm512_mul_pd(g8, zd));
      _mm512_storeu_pd(v + t, _mm512_sub_pd(zd, _mm512_mul_pd(g8, wd)));
      const auto faint =
          static_cast<__mmask8>(_mm512_cmp_pd_mask(wd, tiny, _CMP_LT_OQ) & _mm512_cmp_pd_mask(wd, low, _CMP_GT_OQ));
      _mm256_storeu_ps(w + t, _mm512_maskz_cvtpd_ps(static_cast<__mmask8>(~faint), wd));
    }
    if (t < n) {
      // The last few frames under a mask; full vectors above, since a masked
      // store does not forward to the next diffuser's loads.
      const auto live = static_cast<__mmask8>((1u << (n - t)) - 1);
      const __m512d zd = _mm512_maskz_cvtps_pd(live, _mm256_maskz_loadu_ps(live, z + t));
      const __m512d xd = _mm512_maskz_loadu_pd(live, v + t);
      const __m512d wd = _mm512_add_pd(xd, _mm512_mul_pd(g8, zd));
      _mm512_mask_storeu_pd(v + t, live, _mm512_sub_pd(zd, _mm512_mul_pd(g8, wd)));
      const auto faint =
          static_cast<__mmask8>(_mm512_cmp_pd_mask(wd, tiny, _CMP_LT_OQ) & _mm512_cmp_pd_mask(wd, low, _CMP_GT_OQ));
      _mm256_mask_storeu_ps(w + t, live, _mm512_maskz_cvtpd_ps(static_cast<__mmask8>(live & ~faint), wd));
    }
    start += n;
  }
  a.position = (a.position + c) & a.mask;
}

}  // namespace

bool Reverb::stageable(std::size_t frames) const noexcept {
  // Each stage runs over all the frames before the next: no ring may be read
  // within the frames being written.
  if (fade_ < 1.0) return false;
  // The modulated reads reach at most two depths and two samples past a
  // line's length, which must stay inside its ring for them to go unclamped.
  const double depth = v(Modulation) * 0.6 / 1000.0 * rate_;
  for (std::size_t i = 0; i < 8; ++i) {
    if (current_.lines[i] < frames + 1) return false;
    if (!(static_cast<double>(current_.lines[i]) + 2.0 + 2.0 * depth <= static_cast<double>(lines_[i].len())))
      return false;
  }
  for (const auto& side : diffusers_)
    for (const Allpass& a : side)
      if (a.delay < frames) return false;
  return true;
}

// The frames up to the next control step, stage by stage: the same
// arithmetic as body() frame by frame, in the same order for each value.
// Nothing is kept until every output is known to be finite: otherwise the
// state is as it was and the frames must run one by one, to stop where the
// frame path stops. Returns whether the frames were done.
template <bool wide, bool halves>
[[gnu::always_inline]] inline bool Reverb::staged(float* left, float* right, std::size_t frames) noexcept {
  constexpr std::size_t most = most_frames<wide>;
  const std::size_t c = frames;
  VORN_INVARIANT(c <= most, "a reverb stage runs at most a few control periods");
  // The control steps these frames cross, at frames countdown_, countdown_ +
  // 16, ...: each takes the modulation's sines afresh from its phases.
  std::size_t anchor_at = countdown_;
  using util::Lane4;
  auto load = [](Lane4& v, const double* x) { std::memcpy(&v, x, sizeof v); };
  auto store = [](double* x, const Lane4& v) { std::memcpy(x, &v, sizeof v); };
  const Lane4 zero{};
  // Only the first c frames of each array are written or read.
  alignas(32) std::array<std::array<float, most>, 2> cut_in;
  alignas(32) std::array<std::array<double, most>, 2> p;
  alignas(32) std::array<std::array<double, most>, 2> early;
  if constexpr (wide) {
    early = {};
  } else {
    for (auto& side : early) std::fill_n(side.begin(), c, 0.0);
  }

  // Input cuts, on copies of the filters so that their memories stay in
  // registers (and stay put should the frames run again one by one). With
  // both cuts on, they run beside the network's recursion below, which needs
  // none of their outputs: two chains bound by latency, side by side.
  std::array<biquad::Biquad, 4> cut{filters_[0], filters_[1], filters_[2], filters_[3]};
  const bool both_cuts = active_.low_cut && active_.high_cut;
  if (!both_cuts) {
    for (std::size_t j = 0; j < c; ++j) {
      float s0 = left[j];
      float s1 = right[j];
      if (active_.low_cut) {
        s0 = through(cut[0], s0);
        s1 = through(cut[1], s1);
      }
      if (active_.high_cut) {
        s0 = through(cut[2], s0);
        s1 = through(cut[3], s1);
      }
      cut_in[0][j] = s0;
      cut_in[1][j] = s1;
    }
  }
  // The network's reads and filters frame by frame, from what was written
  // before these frames. The modulation's phases and sines, the read states
  // and the filters' memories stay in lanes: one vector holds the fixed
  // lines 0, 2, 4, 6, the other the modulated 1, 3, 5, 7.
  alignas(32) std::array<Lane4, most> even_out;
  alignas(32) std::array<Lane4, most> odd_out;
  const double depth = v(Modulation) * 0.6 / 1000.0 * rate_;
  // The ages before() reads at, even lines and odd.
  std::array<std::size_t, 4> fixed{};
  std::array<std::size_t, 4> plain{};
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t h = 0; h < 2; ++h) {
      const util::DelayLine& l = lines_[2 * j + h];
      const std::size_t n = current_.lines[2 * j + h];
      (h == 0 ? fixed : plain)[j] = n >= l.len() ? l.len() - 1 : std::max<std::size_t>(n, 1) - 1;
    }
  }
  Lane4 sine, cosine, phase, turn_s, turn_c, phase_step, state, reach4;
  load(phase, phases_.data());
  load(phase_step, phase_steps_.data());
  // The phases of the modulation at each control step these frames cross.
  constexpr std::size_t most_anchors = most / 16;
  alignas(32) std::array<std::array<double, 4>, most_anchors> anchor_phase;
  std::size_t anchors = 0;
  // The fixed lines' reads are runs of their rings, frame by frame in lanes,
  // beside the phases' steps.
  alignas(32) std::array<Lane4, most> fixed_in;
  {
    // A run that does not wrap is read in place; one that does is copied out.
    alignas(32) std::array<std::array<float, most>, 4> runs;
    std::array<const float*, 4> from{};
    for (std::size_t m = 0; m < 4; ++m) {
      const util::DelayLine& l = lines_[2 * m];
      const std::size_t start = (l.position() - 1 - fixed[m]) & l.mask();
      if (start + c <= l.len()) {
        from[m] = l.data() + start;
      } else {
        l.ages(fixed[m], std::span(runs[m].data(), c));
        from[m] = runs[m].data();
      }
    }
    if (!active_.modulation)
      for (std::size_t j = 0; j < c; ++j) fixed_in[j] = Lane4{from[0][j], from[1][j], from[2][j], from[3][j]};
    else
      for (std::size_t j = 0, next = anchor_at; j < c; ++j) {
        fixed_in[j] = Lane4{from[0][j], from[1][j], from[2][j], from[3][j]};
        if (j == next) {
          store(anchor_phase[anchors++].data(), phase);
          next += 16;
        }
        phase += phase_step;
        wrap<halves>(phase);
      }
  }
  load(sine, sin_.data());
  load(cosine, cos_.data());
  load(turn_s, turn_sin_.data());
  load(turn_c, turn_cos_.data());
  load(state, state_now_.data());
  std::array<double, 4> reach{};
  for (std::size_t m = 0; m < 4; ++m) reach[m] = static_cast<double>(current_.lines[2 * m + 1]) - 1.0;
  load(reach4, reach.data());
  // Lane m of [0] is line 2m, of [1] line 2m + 1.
  auto split = [](Lane4 (&v)[2], const std::array<double, 8>& x) {
    v[0] = Lane4{x[0], x[2], x[4], x[6]};
    v[1] = Lane4{x[1], x[3], x[5], x[7]};
  };
  auto join = [](std::array<double, 8>& x, const Lane4 (&v)[2]) {
    for (std::size_t m = 0; m < 4; ++m) {
      x[2 * m] = v[0][m];
      x[2 * m + 1] = v[1][m];
    }
  };
  Lane4 d_b0[2], d_b1[2], d_a1[2], d_x1[2], d_y1[2], b_b0[2], b_b1[2], b_a1[2], b_x1[2], b_y1[2];
  split(d_b0, damping_.b0);
  split(d_b1, damping_.b1);
  split(d_a1, damping_.a1);
  split(d_x1, damping_.x1);
  split(d_y1, damping_.y1);
  split(b_b0, bass_.b0);
  split(b_b1, bass_.b1);
  split(b_a1, bass_.a1);
  split(b_x1, bass_.x1);
  split(b_y1, bass_.y1);
  auto section = [](const Lane4& b0, const Lane4& b1, const Lane4& a1, Lane4& x1, Lane4& y1, Lane4& x) {
    Lane4 y = b0 * x + b1 * x1 - a1 * y1;
    flush<halves>(y);
    x1 = x;
    y1 = y;
    x = y;
  };
  const bool modulated = active_.modulation;
  // The modulated reads first, frame by frame: they need no state, so their
  // gathers and division run apart from the recursion below. Each keeps
  // b + eta a and eta.
  alignas(32) std::array<Lane4, most> lead;
  alignas(32) std::array<Lane4, most> etas;
  if (modulated) {
    using UInt4 = std::uint32_t __attribute__((vector_size(16)));
    const Lane4 depth4 = zero + depth;
    std::array<const float*, 4> ring{};
    UInt4 mask4{}, newest{};
    for (std::size_t m = 0; m < 4; ++m) {
      const util::DelayLine& l = lines_[2 * m + 1];
      ring[m] = l.data();
      mask4[m] = static_cast<std::uint32_t>(l.mask());
      newest[m] = static_cast<std::uint32_t>(l.position() - 1);
    }
    // The sines and cosines taken afresh at each control step: every call
    // is made before the reads, which then run with none inside.
    alignas(32) std::array<std::array<double, 4>, most_anchors> anchor_sin, anchor_cos;
    for (std::size_t k = 0; k < anchors; ++k)
      for (std::size_t m = 0; m < 4; ++m)
        ::sincos(2.0 * std::numbers::pi * anchor_phase[k][m], &anchor_sin[k][m], &anchor_cos[k][m]);
    // Whether any lane sat still (offset not above zero), where the frame
    // path reads the line plainly: only at a sine's very trough, so that one
    // test per stage serves, and such a stage runs frame by frame.
    Int8 rested{};
    std::size_t j = 0;
    for (std::size_t k = 0; j < c;) {
      if (j == anchor_at) {
        load(sine, anchor_sin[k].data());
        load(cosine, anchor_cos[k].data());
        ++k;
        anchor_at += 16;
      }
      for (const std::size_t end = std::min(c, anchor_at); j < end; ++j) {
        const Lane4 offset = (1.0 + sine) * depth4;
        const Lane4 s = sine;
        sine = s * turn_c + cosine * turn_s;
        cosine = cosine * turn_c - s * turn_s;
        // The read point sits past half a sample beyond the line, so floor
        // is the truncation.
        const Lane4 x = reach4 + offset;
        const Int4 whole = __builtin_convertvector(x - 0.5, Int4);
        const Lane4 e{static_cast<double>(whole[0]), static_cast<double>(whole[1]), static_cast<double>(whole[2]),
                      static_cast<double>(whole[3])};
        const Lane4 delta = x - e;
        const Lane4 eta = (1.0 - delta) / (1.0 + delta);
        // Ring indices of ages f - j and f + 1 - j, in the ring's own
        // modular arithmetic.
        const UInt4 at = (newest + static_cast<std::uint32_t>(j) - std::bit_cast<UInt4>(whole)) & mask4;
        const UInt4 older = (at - 1) & mask4;
        const Lane4 a{ring[0][at[0]], ring[1][at[1]], ring[2][at[2]], ring[3][at[3]]};
        const Lane4 b{ring[0][older[0]], ring[1][older[1]], ring[2][older[2]], ring[3][older[3]]};
        lead[j] = b + eta * a;
        etas[j] = eta;
        rested |= offset <= 0.0;
      }
    }
    if ((rested[0] | rested[1] | rested[2] | rested[3]) != 0) [[unlikely]]
      return false;
  }
  auto network = [&](std::size_t j) __attribute__((always_inline)) {
    Lane4 y;
    if (modulated) {
      y = lead[j] - etas[j] * state;
      flush<halves>(y);
    } else {
      for (std::size_t m = 0; m < 4; ++m) y[m] = lines_[2 * m + 1].at_age(plain[m] - j);
    }
    state = y;
    Lane4 o[2] = {fixed_in[j], y};
    for (std::size_t h = 0; h < 2; ++h) section(d_b0[h], d_b1[h], d_a1[h], d_x1[h], d_y1[h], o[h]);
    if (active_.bass)
      for (std::size_t h = 0; h < 2; ++h) section(b_b0[h], b_b1[h], b_a1[h], b_x1[h], b_y1[h], o[h]);
    even_out[j] = o[0];
    odd_out[j] = o[1];
  };
  if (both_cuts) {
    CutPipe<most> pipe(cut, left, right, cut_in[0].data(), cut_in[1].data());
    constexpr std::size_t lag = CutPipe<most>::lag;
    for (std::size_t j = 0; j < std::min(c, lag); ++j) {
      network(j);
      pipe.low_only(j);
    }
    for (std::size_t j = lag; j < c; ++j) {
      network(j);
      pipe.both(j);
    }
    for (std::size_t n = std::max(c, lag); n < c + lag; ++n) pipe.high_only(n);
    pipe.keep(cut);
  } else {
    for (std::size_t j = 0; j < c; ++j) network(j);
  }

  // The predelay as after() reads it once frame j is written: ages up to j
  // are these frames' own inputs, older ones are in the ring as it stands.
  auto tap = [&](std::size_t ch, std::size_t age, std::array<double, most>& out) __attribute__((always_inline)) {
    const util::DelayLine& l = predelay_[ch];
    const std::size_t a = std::min(age, l.len() - 1);
    const std::size_t split = std::min(a, c);
    // Ages a - 1 down to a - split: a run of the ring, read in place up to
    // where it wraps.
    const std::size_t start = (l.position() - a) & l.mask();
    const std::size_t flat = std::min(split, l.len() - start);
    const float* from = l.data() + start;
    std::size_t j = 0;
    for (; j + 4 <= flat; j += 4) {
      Float4 f;
      std::memcpy(&f, from + j, sizeof f);
      Lane4 x;
      widen(x, f);
      store(&out[j], x);
    }
    for (; j < flat; ++j) out[j] = from[j];
    for (; j < split; ++j) out[j] = l.at_age(a - j - 1);
    for (std::size_t j = split; j < c; ++j) out[j] = cut_in[ch][j - a];
  };
  tap(0, current_.predelay, p[0]);
  tap(1, current_.predelay, p[1]);

  if (active_.early) {
    const double early_level = v(Early);
    // Each tap read where it is summed: a run of the ring, then this
    // period's inputs.
    auto at = [&](std::size_t ch, std::size_t age, std::size_t j) -> double {
      const util::DelayLine& l = predelay_[ch];
      const std::size_t a = std::min(age, l.len() - 1);
      return j < a ? l.at_age(a - j - 1) : cut_in[ch][j - a];
    };
    // Where both taps reach past these frames and neither run wraps, each
    // is a run of its ring read in place, four frames to a vector.
    auto run = [&](std::size_t ch, std::size_t age) -> const float* {
      const util::DelayLine& l = predelay_[ch];
      const std::size_t a = std::min(age, l.len() - 1);
      const std::size_t start = (l.position() - a) & l.mask();
      return a >= c && start + c <= l.len() ? l.data() + start : nullptr;
    };
    // The wide path sums every tap in registers where all runs lie flat.
    bool flat = false;
    if constexpr (wide) {
      std::array<const float*, 8> owns{}, others{};
      flat = true;
      for (std::size_t k = 0; flat && k < 8; ++k) {
        owns[k] = run(k % 2, current_.taps[k]);
        others[k] = run(1 - k % 2, current_.taps[k] + offset_);
        flat = owns[k] != nullptr && others[k] != nullptr;
      }
      if (flat) early_taps(owns, others, early_level, c, early[0].data(), early[1].data());
    }
    const Lane4 level4 = zero + early_level;
    for (std::size_t k = 0; !flat && k < 8; ++k) {
      const std::size_t ch = k % 2;
      const std::size_t age = current_.taps[k];
      auto& side = early[ch];
      const float* own = run(ch, age);
      const float* other = run(1 - ch, age + offset_);
      std::size_t j = 0;
      if (own != nullptr && other != nullptr) {
        const Lane4 gain4 = zero + tap_gain[k];
        for (; j + 4 <= c; j += 4) {
          Float4 of, tf;
          std::memcpy(&of, own + j, sizeof of);
          std::memcpy(&tf, other + j, sizeof tf);
          Lane4 o4;
          widen(o4, of);
          Lane4 t4;
          widen(t4, tf);
          Lane4 s4;
          load(s4, &side[j]);
          store(&side[j], s4 + (0.7 * o4 + 0.3 * t4) * gain4 * level4);
        }
      }
      for (; j < c; ++j)
        side[j] += (0.7 * at(ch, age, j) + 0.3 * at(1 - ch, age + offset_, j)) * tap_gain[k] * early_level;
    }
  }

  // The feedback mix and the late output, four frames at a time with one
  // frame in each lane, then frame by frame.
  alignas(32) std::array<std::array<double, most>, 8> mixed;  // by line, then frame
  const double k = late_gain_ / 2.8284271247461903;
  const double width = v(Width);
  alignas(32) std::array<double, most> mids;
  alignas(32) std::array<double, most> sides;
  {
    std::size_t j = 0;
    for (; j + 4 <= c; j += 4) {
      Lane4 o[8];
      // Lane m of even_out[j + i] (line 2m) becomes lane i of o[2m], and of
      // odd_out[j + i], lane i of o[2m + 1].
      for (std::size_t h = 0; h < 2; ++h) {
        const auto& from = h == 0 ? even_out : odd_out;
        const Lane4 t0 = __builtin_shufflevector(from[j], from[j + 1], 0, 4, 2, 6);
        const Lane4 t1 = __builtin_shufflevector(from[j], from[j + 1], 1, 5, 3, 7);
        const Lane4 t2 = __builtin_shufflevector(from[j + 2], from[j + 3], 0, 4, 2, 6);
        const Lane4 t3 = __builtin_shufflevector(from[j + 2], from[j + 3], 1, 5, 3, 7);
        o[h] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        o[2 + h] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        o[4 + h] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        o[6 + h] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
      }
      Lane4 row[8];
      mix_rows(o, row);
      for (std::size_t m = 0; m < 8; ++m) store(&mixed[m][j], row[m]);
      Lane4 all, alternate, e0, e1;
      late_sums(o, all, alternate);
      load(e0, &early[0][j]);
      load(e1, &early[1][j]);
      const Lane4 l = e0 + k * all;
      const Lane4 r = e1 + k * alternate;
      store(&mids[j], (l + r) / 2.0);
      store(&sides[j], (l - r) / 2.0);
    }
    for (; j < c; ++j) {
      double o[8];
      for (std::size_t m = 0; m < 4; ++m) {
        o[2 * m] = even_out[j][m];
        o[2 * m + 1] = odd_out[j][m];
      }
      double row[8];
      mix_rows(o, row);
      for (std::size_t m = 0; m < 8; ++m) mixed[m][j] = row[m];
      double all, alternate;
      late_sums(o, all, alternate);
      const double l = early[0][j] + k * all;
      const double r = early[1][j] + k * alternate;
      mids[j] = (l + r) / 2.0;
      sides[j] = (l - r) / 2.0;
    }
  }
  std::array<biquad::Biquad, 8> fold{};
  double mid_energy = mid_energy_;
  double side_energy = side_energy_;
  if (active_.mono) {
    std::copy_n(filters_.begin() + 4, 8, fold.begin());
    for (std::size_t j = 0; j < c; ++j) fold_mono(fold, follower_, mid_energy, side_energy, mids[j], sides[j]);
  }
  alignas(32) std::array<std::array<float, most>, 2> wet;
  bool finite = true;
  {
    // A float is finite exactly where it less itself is zero.
    Int4 bad{};
    std::size_t j = 0;
    const Lane4 width4 = zero + width;
    for (; j + 4 <= c; j += 4) {
      Lane4 m4, s4;
      load(m4, &mids[j]);
      load(s4, &sides[j]);
      s4 *= width4;
      const Float4 l4 = __builtin_convertvector(m4 + s4, Float4);
      const Float4 r4 = __builtin_convertvector(m4 - s4, Float4);
      std::memcpy(&wet[0][j], &l4, sizeof l4);
      std::memcpy(&wet[1][j], &r4, sizeof r4);
      bad |= ((l4 - l4) != 0.0f) | ((r4 - r4) != 0.0f);
    }
    finite = (bad[0] | bad[1] | bad[2] | bad[3]) == 0;
    for (; j < c; ++j) {
      const double s = sides[j] * width;
      wet[0][j] = static_cast<float>(mids[j] + s);
      wet[1][j] = static_cast<float>(mids[j] - s);
      finite = finite && std::isfinite(wet[0][j]) && std::isfinite(wet[1][j]);
    }
  }
  if (!finite) return false;

  // Every output is finite: keep the new state.
  std::copy(cut.begin(), cut.end(), filters_.begin());
  if (active_.mono) {
    std::copy(fold.begin(), fold.end(), filters_.begin() + 4);
    mid_energy_ = mid_energy;
    side_energy_ = side_energy;
  }
  for (std::size_t ch = 0; ch < 2; ++ch) predelay_[ch].write(c, [&](std::size_t j) { return cut_in[ch][j]; });
  if (modulated) {
    store(sin_.data(), sine);
    store(cos_.data(), cosine);
    store(phases_.data(), phase);
  }
  store(state_now_.data(), state);
  join(damping_.x1, d_x1);
  join(damping_.y1, d_y1);
  if (active_.bass) {
    join(bass_.x1, b_x1);
    join(bass_.y1, b_y1);
  }

  // Diffusion, one diffuser over every frame at a time: it feeds only the
  // network's writes.
  std::array<std::array<double, most>, 2>& d = p;
  if (active_.diffusion) {
    const double g = 0.72 * v(Diffusion);
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t ch = 0; ch < 2; ++ch) {
        Allpass& a = diffusers_[ch][k];
        if constexpr (wide) {
          diffuse(a, d[ch].data(), c, g);
          continue;
        }
        // Four frames to a vector where AVX-512 is absent.
        const std::size_t from = (a.position - a.delay) & a.mask;
        auto step = [&](double z, std::size_t j) {
          const double w = d[ch][j] + g * z;
          d[ch][j] = z - g * w;
          return static_cast<float>(std::abs(w) < 1e-30 ? 0.0 : w);
        };
        // Each run that neither the read nor the write wraps within is done
        // in place, four frames to a vector; the delay of at least c frames
        // keeps the read run clear of the written one.
        const Lane4 g4 = zero + g;
        for (std::size_t start = 0; start < c;) {
          const std::size_t r = (from + start) & a.mask;
          const std::size_t o = (a.position + start) & a.mask;
          const std::size_t n = std::min({c - start, a.ring.size() - r, a.ring.size() - o});
          const float* z = a.ring.data() + r;
          float* w = a.ring.data() + o;
          double* x = &d[ch][start];
          std::size_t t = 0;
          for (; t + 4 <= n; t += 4) {
            Float4 zf;
            std::memcpy(&zf, z + t, sizeof zf);
            Lane4 zd;
            widen(zd, zf);
            Lane4 x4;
            load(x4, x + t);
            const Lane4 wd = x4 + g4 * zd;
            store(x + t, zd - g4 * wd);
            Lane4 kept = wd;
            flush<halves>(kept);
            const Float4 wf = __builtin_convertvector(kept, Float4);
            std::memcpy(w + t, &wf, sizeof wf);
          }
          for (; t < n; ++t) w[t] = step(z[t], start + t);
          start += n;
        }
        a.position = (a.position + c) & a.mask;
      }
    }
  }

  // The network's writes, a line at a time: the Hadamard mix fed by the
  // diffused input, left to even lines and right to odd, with these signs.
  constexpr std::array<double, 8> feed_sign{1, 1, -1, 1, -1, -1, 1, -1};
  for (std::size_t m = 0; m < 8; ++m) {
    const auto& side = d[m % 2];
    lines_[m].write(c, [&](std::size_t j) {
      return static_cast<float>(0.35355339059327373 * mixed[m][j] + feed_sign[m] * side[j] / 2);
    });
  }
  for (std::size_t j = 0; j < c; ++j) {
    left[j] = wet[0][j];
    right[j] = wet[1][j];
  }
  return true;
}

namespace {

bool cpu_runs_wide() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw");
}

bool cpu_runs_avx2() noexcept {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

// Set while the forms are timed, so that the probe's own construction takes
// a form without asking for the choice being made.
thread_local bool timing_forms = false;

// The least time of a few short runs of one form on a probe network at the
// table's defaults, so that a preemption on a busy machine does not count.
double seconds_of(BlockPath path) {
  std::array<double, vorn_dsp::chain::params::reverb.size()> values{};
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = vorn_dsp::chain::params::reverb[i].default_value;
  Reverb probe(values, 1, vorn_base::ProcessSpec{48000.0});
  probe.use(path);
  constexpr std::size_t frames = 256;
  std::array<float, frames> left{};
  std::array<float, frames> right{};
  double least = std::numeric_limits<double>::infinity();
  for (int run = 0; run < 7; ++run) {
    const auto start = std::chrono::steady_clock::now();
    for (int block = 0; block < 8; ++block) {
      for (std::size_t i = 0; i < frames; ++i) {
        // A click every block keeps the network ringing, far from its flushes.
        left[i] = i == 0 ? 0.5F : 0.0F;
        right[i] = i == 0 ? -0.5F : 0.0F;
      }
      probe.process(left, right);
    }
    least = std::min(least, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return least;
}

// Every form gives the same bits, so only speed tells them apart, and it
// differs by machine: AVX-512's thirty-two registers hold the lanes and state
// that overflow AVX2's sixteen, yet a core that slows its clock for wide
// vectors can run the AVX2 form faster. The first reverb times each form this
// CPU runs and keeps the fastest; the widest wins a tie.
BlockPath fastest() {
  timing_forms = true;
  BlockPath chosen = BlockPath::Baseline;
  double least = std::numeric_limits<double>::infinity();
  for (const BlockPath path : {BlockPath::Wide, BlockPath::Avx2, BlockPath::Baseline}) {
    if (!runs(path)) continue;
    if (const double seconds = seconds_of(path); seconds < least * 0.95) {
      least = seconds;
      chosen = path;
    }
  }
  timing_forms = false;
  return chosen;
}

}  // namespace

bool runs(BlockPath path) noexcept {
  switch (path) {
    case BlockPath::Wide: return cpu_runs_wide();
    case BlockPath::Avx2: return cpu_runs_avx2();
    case BlockPath::Baseline: return true;
  }
  return false;
}

BlockPath chosen_block_path() noexcept {
  if (timing_forms) return BlockPath::Baseline;
  static const BlockPath chosen = fastest();
  return chosen;
}

std::string_view name(BlockPath path) noexcept {
  switch (path) {
    case BlockPath::Wide: return "avx512";
    case BlockPath::Avx2: return "avx2";
    case BlockPath::Baseline: return "baseline";
  }
  return "";
}

void Reverb::use(BlockPath path) noexcept {
  VORN_INVARIANT(runs(path), "a reverb's block path runs on this CPU");
  path_ = path;
}

std::size_t Reverb::blocks(std::span<float> left, std::span<float> right) noexcept {
  return run<false, true>(left, right);
}

VORN_AVX2_ALONE std::size_t Reverb::blocks_avx2(std::span<float> left, std::span<float> right) noexcept {
  return run<false, false>(left, right);
}

VORN_WIDE std::size_t Reverb::blocks_wide(std::span<float> left, std::span<float> right) noexcept {
  return run<true, false>(left, right);
}

std::size_t Reverb::process(std::span<float> left, std::span<float> right) noexcept {
  VORN_INVARIANT(left.size() == right.size(), "a reverb block has as many left frames as right");
  // The live mix hands a bus chain one frame at a time: one frame takes the
  // frame path, with the same bits, and sets up no stage.
  if (left.size() == 1) {
    process(left[0], right[0]);
    return 1;
  }
  switch (path_) {
    case BlockPath::Wide: return blocks_wide(left, right);
    case BlockPath::Avx2: return blocks_avx2(left, right);
    case BlockPath::Baseline: break;
  }
  return blocks(left, right);
}

[[gnu::always_inline]] inline void Reverb::frame(float& left, float& right) noexcept {
  tick();
  body(left, right);
}

[[gnu::always_inline]] inline void Reverb::body(float& left, float& right) noexcept {
  const double x_fade = fade_;
  const bool fading = x_fade < 1.0;

  // Input cuts and predelay.
  std::array<double, 2> p{};
  const vorn_base::Frame in{left, right};
  for (std::size_t c = 0; c < 2; ++c) {
    float s = in[c];
    if (active_.low_cut) s = through(filters_[c], s);
    if (active_.high_cut) s = through(filters_[2 + c], s);
    predelay_[c].write(s);
    p[c] = after(predelay_[c], current_.predelay);
    if (fading) {
      const double qn = after(predelay_[c], next_.predelay);
      p[c] += (qn - p[c]) * x_fade;
    }
  }

  // Early reflections, alternating sides: the eight taps side by side, then
  // each side's four summed in tap order.
  std::array<double, 2> early{};
  if (active_.early) {
    const double early_level = v(Early);
    alignas(32) std::array<double, 8> e{};
    auto taps = [&](const Lengths& l, std::array<double, 8>& out) {
      alignas(32) std::array<double, 8> own{};
      alignas(32) std::array<double, 8> other{};
      for (std::size_t k = 0; k < 8; ++k) {
        own[k] = after(predelay_[k % 2], l.taps[k]);
        other[k] = after(predelay_[1 - k % 2], l.taps[k] + offset_);
      }
      for (std::size_t k = 0; k < 8; ++k) out[k] = 0.7 * own[k] + 0.3 * other[k];
    };
    taps(current_, e);
    if (fading) {
      alignas(32) std::array<double, 8> n{};
      taps(next_, n);
      for (std::size_t k = 0; k < 8; ++k) e[k] += (n[k] - e[k]) * x_fade;
    }
    for (std::size_t k = 0; k < 8; ++k) e[k] = e[k] * tap_gain[k] * early_level;
    for (std::size_t k = 0; k < 8; ++k) early[k % 2] += e[k];
  }

  // Diffusion.
  std::array<double, 2> d = p;
  if (active_.diffusion) {
    const double g = 0.72 * v(Diffusion);
    // Every read first (no diffuser writes where it reads), then the two
    // sides' chains side by side so that one hides the other's latency.
    std::array<std::array<double, 4>, 2> z{};
    for (std::size_t c = 0; c < 2; ++c)
      for (std::size_t k = 0; k < 4; ++k) {
        const Allpass& a = diffusers_[c][k];
        z[c][k] = a.ring[(a.position - a.delay) & a.mask];
      }
    for (std::size_t k = 0; k < 4; ++k) {
      for (std::size_t c = 0; c < 2; ++c) {
        Allpass& a = diffusers_[c][k];
        const double w = d[c] + g * z[c][k];
        // A ring fed back with g above 0.5 would hold the smallest
        // subnormal forever; flushing lets the tail reach exact zero.
        a.ring[a.position] = std::abs(w) < 1e-30 ? 0.0f : static_cast<float>(w);
        a.position = (a.position + 1) & a.mask;
        d[c] = z[c][k] - g * w;
      }
    }
  }

  // Network reads: even lines fixed, odd lines modulated.
  alignas(32) std::array<double, 8> o{};
  const double depth = v(Modulation) * 0.6 / 1000.0 * rate_;
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t i = 2 * j;
    double r = before(lines_[i], current_.lines[i]);
    if (fading) r += (before(lines_[i], next_.lines[i]) - r) * x_fade;
    o[i] = r;
  }
  alignas(32) std::array<double, 4> offsets{};
  if (active_.modulation) {
    for (std::size_t j = 0; j < 4; ++j) offsets[j] = (1.0 + sin_[j]) * depth;
    turn();
  }
  for (std::size_t j = 0; j < 4; ++j) {
    const std::size_t i = 2 * j + 1;
    const double offset = offsets[j];
    double r = read_late(lines_[i], current_.lines[i], state_now_[j], offset);
    if (fading) {
      const double r2 = read_late(lines_[i], next_.lines[i], state_next_[j], offset);
      r += (r2 - r) * x_fade;
    }
    o[i] = r;
  }
  damping_.step(o);
  if (active_.bass) bass_.step(o);

  // Crossfade position.
  if (fading) {
    fade_ = std::min(x_fade + fade_step_, 1.0);
    if (fade_ >= 1.0) {
      current_ = next_;
      state_now_ = state_next_;
    }
  }

  // Feedback through the Hadamard mix, fed by the diffused input. The
  // matrix is symmetric: column k adds o[k] to every row in turn.
  const std::array<double, 8> feed{d[0] / 2, d[1] / 2, -d[0] / 2, d[1] / 2, -d[0] / 2, -d[1] / 2, d[0] / 2, -d[1] / 2};
  alignas(32) std::array<double, 8> sum{};
  for (std::size_t k = 0; k < 8; ++k)
    for (std::size_t i = 0; i < 8; ++i) sum[i] += signs[k][i] * o[k];
  for (std::size_t i = 0; i < 8; ++i) lines_[i].write(static_cast<float>(0.35355339059327373 * sum[i] + feed[i]));

  // Late output and the mid/side stage.
  const double k = late_gain_ / 2.8284271247461903;
  const double all = o[0] + o[1] + o[2] + o[3] + o[4] + o[5] + o[6] + o[7];
  const double alternate = o[0] - o[1] + o[2] - o[3] + o[4] - o[5] + o[6] - o[7];
  const double l = early[0] + k * all;
  const double r = early[1] + k * alternate;
  double m = (l + r) / 2.0;
  double s = (l - r) / 2.0;
  if (active_.mono)
    fold_mono(std::span(filters_).subspan<4, 8>(), follower_, mid_energy_, side_energy_, m, s);
  s *= v(Width);
  left = static_cast<float>(m + s);
  right = static_cast<float>(m - s);
}

void Reverb::idle() noexcept {
  tick();
  if (active_.modulation) turn();
  if (v(LowCut) > 20.0) {
    util::settle(filters_[0]);
    util::settle(filters_[1]);
  }
  if (v(HighCut) < 20000.0) {
    util::settle(filters_[2]);
    util::settle(filters_[3]);
  }
  if (v(MonoBelow) > 20.0) {
    for (std::size_t k = 4; k < 12; ++k) util::settle(filters_[k]);
    mid_energy_ -= follower_ * mid_energy_;
    side_energy_ -= follower_ * side_energy_;
  }
}

void Reverb::idle(std::size_t frames) noexcept {
  if (std::any_of(smooth_.begin(), smooth_.end(), [](const util::Smooth& s) { return s.moving(); }) ||
      fade_ < 1.0 || wanted() != current_) {
    for (std::size_t i = 0; i < frames; ++i) idle();
    return;
  }
  // Nothing glides and no length waits: every control step leaves the
  // settings as they are, and only the last one's sines survive the run,
  // so the phases step alone up to it and the sines turn from there.
  const std::size_t all = frames;
  while (frames > 0) {
    bool anchored = false;
    if (countdown_ == 0) {
      countdown_ = 16;
      control();
      anchored = true;
    }
    const auto run = static_cast<std::uint32_t>(std::min<std::size_t>(frames, countdown_));
    const bool last = run == frames;
    if (active_.modulation) {
      if (last) {
        if (anchored) anchor();
        for (std::uint32_t k = 0; k < run; ++k) turn();
      } else {
        for (std::uint32_t k = 0; k < run; ++k) {
          for (std::size_t j = 0; j < 4; ++j) {
            phases_[j] += phase_steps_[j];
            if (phases_[j] >= 1.0) phases_[j] -= 1.0;
          }
        }
      }
    }
    countdown_ -= run;
    frames -= run;
  }
  if (v(LowCut) > 20.0) {
    util::settle(filters_[0], all);
    util::settle(filters_[1], all);
  }
  if (v(HighCut) < 20000.0) {
    util::settle(filters_[2], all);
    util::settle(filters_[3], all);
  }
  if (v(MonoBelow) > 20.0) {
    for (std::size_t k = 4; k < 12; ++k) util::settle(filters_[k], all);
    const auto fade = [f = follower_](double e) { return e - f * e; };
    util::decay(mid_energy_, all, fade);
    util::decay(side_energy_, all, fade);
  }
}

bool Reverb::rests() const noexcept {
  if (fade_ < 1.0) return false;
  for (std::size_t j = 0; j < 4; ++j)
    if (state_now_[j] != 0.0 || state_next_[j] != 0.0) return false;
  if (!damping_.still()) return false;
  if (v(BassRatio) != 1.0 && !bass_.still()) return false;
  if (v(LowCut) > 20.0 && !(filters_[0].faint() && filters_[1].faint())) return false;
  if (v(HighCut) < 20000.0 && !(filters_[2].faint() && filters_[3].faint())) return false;
  if (v(MonoBelow) > 20.0) {
    for (std::size_t k = 4; k < 12; ++k)
      if (!filters_[k].faint()) return false;
  }
  if (Lengths::make(smooth_[Size].target, smooth_[Predelay].target, rate_) != current_) return false;
  for (const auto& l : predelay_)
    if (!l.is_clear()) return false;
  for (const auto& l : lines_)
    if (!l.is_clear()) return false;
  if (v(Diffusion) > 0.0) {
    for (const auto& side : diffusers_)
      for (const Allpass& a : side)
        if (!std::all_of(a.ring.begin(), a.ring.end(), [](float x) { return x == 0.0f; })) return false;
  }
  return true;
}

void Reverb::reset() noexcept {
  for (auto& l : predelay_) l.clear();
  for (auto& l : lines_) l.clear();
  for (auto& side : diffusers_)
    for (Allpass& a : side) std::fill(a.ring.begin(), a.ring.end(), 0.0f);
  for (auto& f : filters_) f.clear();
  mid_energy_ = side_energy_ = 0.0;
  damping_.clear();
  bass_.clear();
  state_now_ = {};
  state_next_ = {};
}

std::uint64_t Reverb::tail_frames() const noexcept {
  const double decay = smooth_[Decay].target;
  const double bass = std::max(smooth_[BassRatio].target, 1.0);
  const double s = std::clamp(smooth_[Size].target, 0.0, 1.0);
  return vorn_base::to_u64(std::floor(2.0 * bass * decay * rate_ + smooth_[Predelay].target * rate_ +
                                      0.3 * std::pow(6.0, s) * 0.07311 * rate_));
}

}  // namespace vorn_dsp::chain::reverb
