#include "dsp/chain/src/dynamics_compressor.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "base/src/invariant.h"
#include "base/src/target_clones.h"

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VORN_WIDE_ROOTS 1
#include <immintrin.h>
#else
#define VORN_WIDE_ROOTS 0
#endif

namespace vorn_dsp::chain::dynamics {

namespace {

// Kept inline in the compressor's own frame step, where a call costs more
// than the curve.
[[gnu::always_inline]] inline double knee_curve(double over, double knee, double s) noexcept {
  if (2.0 * over <= -knee) return 0.0;
  if (knee > 0.0 && 2.0 * std::fabs(over) <= knee) {
    const double into = over + knee / 2.0;
    return s * into * into / (2.0 * knee);
  }
  return s * over;
}

using Lane4 = util::Lane4;
using Bits4 = std::uint64_t __attribute__((vector_size(32)));

// exp2_near on four lanes: x = k + f with k whole and |f| <= 1/2, e^(f ln 2)
// from its series to the twelfth power, 2^k from k's bits. Lanes beyond the
// reach give values no test reads.
[[gnu::always_inline]] inline void exp2_lanes(const Lane4& in, Lane4& out) noexcept {
  const Lane4 low{-110.0, -110.0, -110.0, -110.0};
  const Lane4 high{110.0, 110.0, 110.0, 110.0};
  Lane4 x = in < low ? low : in;
  x = x > high ? high : x;
  const Lane4 shifted = x + 0x1.8p52;
  const Lane4 k = shifted - 0x1.8p52;
  const Lane4 f = (x - k) * 0.6931471805599453;
  Lane4 p = f * (1.0 / 479001600.0) + 1.0 / 39916800.0;
  p = p * f + 1.0 / 3628800.0;
  p = p * f + 1.0 / 362880.0;
  p = p * f + 1.0 / 40320.0;
  p = p * f + 1.0 / 5040.0;
  p = p * f + 1.0 / 720.0;
  p = p * f + 1.0 / 120.0;
  p = p * f + 1.0 / 24.0;
  p = p * f + 1.0 / 6.0;
  p = p * f + 0.5;
  p = p * f + 1.0;
  p = p * f + 1.0;
  Bits4 bits;
  std::memcpy(&bits, &shifted, sizeof bits);
  bits = (bits + 1023) << 52;
  Lane4 scale;
  std::memcpy(&scale, &bits, sizeof scale);
  out = p * scale;
}

// gain_of kept inline in the frame step, where its call and the exp2 behind
// it would otherwise wait on each other.
[[gnu::always_inline]] inline float gain_of_inline(double db) noexcept {
  const double y = db / 20.0;
  // exp2 at this reach is within 2e-14 of 10^y, and pow within an ulp: when
  // both ends of a 1e-12 band round to one float, so does pow's result.
  if (std::fabs(y) < 30.0) {
    const double p = std::exp2(y * 3.321928094887362);
    const auto low = static_cast<float>(p * (1.0 - 1e-12));
    const auto high = static_cast<float>(p * (1.0 + 1e-12));
    if (low == high) return low;
  }
  return static_cast<float>(std::pow(10.0, y));
}

// The key of the compressor's own input, as Key::signal gives it, inline.
[[gnu::always_inline]] inline vorn_base::Frame own_key(Key& key, vorn_base::Frame in) noexcept {
  key.key_gain_db.advance(1);
  const std::uint64_t bits = std::bit_cast<std::uint64_t>(key.key_gain_db.current);
  if (bits != key.last_gain_db) {
    key.last_gain_db = bits;
    key.last_gain = std::pow(10.0, key.key_gain_db.current / 20.0);
  }
  const auto g = static_cast<float>(key.last_gain);
  float l = in.left;
  float r = in.right;
  if (key.key_highpass.current >= 1.0) {
    l = static_cast<float>(key.highpass[0].process(static_cast<double>(l)));
    r = static_cast<float>(key.highpass[1].process(static_cast<double>(r)));
  }
  if (key.key_lowpass.current < 20000.0) {
    l = static_cast<float>(key.lowpass[0].process(static_cast<double>(l)));
    r = static_cast<float>(key.lowpass[1].process(static_cast<double>(r)));
  }
  return vorn_base::Frame{l * g, r * g};
}

}  // namespace

double knee_change(double over, double knee, double s) noexcept { return knee_curve(over, knee, s); }

float gain_of(double db) noexcept { return gain_of_inline(db); }

double exp2_near(double x) noexcept {
  const Lane4 in{x, x, x, x};
  Lane4 out;
  exp2_lanes(in, out);
  return out[0];
}

[[gnu::always_inline]] inline double Compressor::quiet_below(double threshold, double knee) noexcept {
  const std::uint64_t t = std::bit_cast<std::uint64_t>(threshold);
  const std::uint64_t k = std::bit_cast<std::uint64_t>(knee);
  if (t != quiet_threshold_ || k != quiet_knee_) [[unlikely]] {
    // A level under the knee's foot changes nothing, and its dB need not be
    // known: the bound sits a millidecibel below the foot, far beyond any
    // rounding of log10 or of the knee test. A gliding threshold or knee
    // would make the bound cost more than the log it saves.
    if (threshold_db_.moving() || knee_db_.moving()) return 0.0;
    quiet_threshold_ = t;
    quiet_knee_ = k;
    quiet_ = std::pow(10.0, (threshold - knee / 2.0 - 1e-3) / 20.0);
  }
  return quiet_;
}

Compressor::Compressor(std::span<const double> values, KeySource key, std::uint8_t detector, const vorn_base::ProcessSpec& spec)
    : key_(key, spec, values[key_highpass], values[key_lowpass], values[key_decay], values[key_gain_db]),
      rate_(spec.rate),
      threshold_db_(util::smooth(rows, values, threshold_db, spec.rate)),
      ratio_(util::smooth(rows, values, ratio, spec.rate)),
      knee_db_(util::smooth(rows, values, knee_db, spec.rate)),
      attack_(util::smooth(rows, values, attack, spec.rate)),
      release_(util::smooth(rows, values, release, spec.rate)),
      makeup_db_(util::smooth(rows, values, makeup_db, spec.rate)),
      range_db_(util::smooth(rows, values, range_db, spec.rate)),
      attack_coefficient_(util::time_coefficient(values[attack], spec.rate)),
      release_coefficient_(util::time_coefficient(values[release], spec.rate)),
      rms_coefficient_(std::exp(-1.0 / (0.01 * spec.rate))),
      detector_(detector) {}

void Compressor::set(std::size_t index, double value) noexcept {
  switch (index) {
    case threshold_db: threshold_db_.target = value; break;
    case ratio: ratio_.target = value; break;
    case knee_db: knee_db_.target = value; break;
    case attack: attack_.target = value; break;
    case release: release_.target = value; break;
    case makeup_db: makeup_db_.target = value; break;
    case range_db: range_db_.target = value; break;
    case key_highpass:
    case key_lowpass:
    case key_decay:
    case key_gain_db: key_.set(index - key_highpass, value); break;
    default: break;
  }
}

void Compressor::control() noexcept {
  key_.control(rate_);
  const bool moving = attack_.moving() || release_.moving();
  attack_.advance(16);
  release_.advance(16);
  if (moving) {
    attack_coefficient_ = util::time_coefficient(attack_.current, rate_);
    release_coefficient_ = util::time_coefficient(release_.current, rate_);
  }
}

void Compressor::process(float& left, float& right, const KeyInputs& keys) noexcept {
  if (util::control_due(countdown_)) control();

  const vorn_base::Frame k =
      key_.source.type == KeySource::Type::Own ? own_key(key_, {left, right}) : key_.signal({left, right}, keys);
  double level;
  if (detector_ == detector_rms) {
    const double kl = k.left;
    const double kr = k.right;
    const double p = (kl * kl + kr * kr) * 0.5;
    mean_square_ = (mean_square_ - p) * rms_coefficient_ + p;
    level = std::sqrt(mean_square_);
  } else {
    const float al = std::fabs(k.left);
    const float ar = std::fabs(k.right);
    level = std::isnan(ar) ? al : std::max(al, ar);
  }
  threshold_db_.advance(1);
  ratio_.advance(1);
  knee_db_.advance(1);
  double change = 0.0;
  if (!(level < quiet_below(threshold_db_.current, knee_db_.current))) {
    if (std::bit_cast<std::uint64_t>(level) != last_level_) {
      last_level_ = std::bit_cast<std::uint64_t>(level);
      last_level_db_ = 20.0 * std::log10(std::max(level, 1e-12));
    }
    change = knee_curve(last_level_db_ - threshold_db_.current, knee_db_.current, 1.0 / ratio_.current - 1.0);
  }

  range_db_.advance(1);
  const double floor = -range_db_.current;
  const double target = std::isnan(floor) ? change : std::max(change, floor);

  const double coefficient = reduction_db_ > target ? attack_coefficient_ : release_coefficient_;
  double r = (reduction_db_ - target) * coefficient + target;
  if (target == 0.0 && r > -1e-9) r = 0.0;
  reduction_db_ = r;

  makeup_db_.advance(1);
  const double total = makeup_db_.current + reduction_db_;
  if (std::bit_cast<std::uint64_t>(total) != last_gain_db_) {
    last_gain_db_ = std::bit_cast<std::uint64_t>(total);
    last_gain_ = gain_of_inline(total);
  }
  const float g = last_gain_;
  left *= g;
  right *= g;
}

namespace {

constexpr std::size_t chunk_frames = 128;

// gains_of's body: gain_of's test with two changes that only ever send more
// frames to pow. The estimate is exp2_near of db times log2(10) / 20 in one
// product, within 1e-13 of 10^(db / 20) where the band needs 1e-12, and the
// reach is |db| < 599.
VORN_TARGET_CLONES void gains_wide(const double* db, float* gain, std::size_t n) noexcept {
  using Float4 = float __attribute__((vector_size(16)));
  using Int4 = std::int32_t __attribute__((vector_size(16)));
  const Lane4 reach{599.0, 599.0, 599.0, 599.0};
  const Lane4 scale{3.321928094887362 / 20.0, 3.321928094887362 / 20.0, 3.321928094887362 / 20.0,
                    3.321928094887362 / 20.0};
  const Float4 marker{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN(),
                      std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
  for (std::size_t j = 0; j + 4 <= n; j += 4) {
    Lane4 t;
    std::memcpy(&t, db + j, sizeof t);
    Lane4 e;
    exp2_lanes(t * scale, e);
    const Float4 low = __builtin_convertvector(e * (1.0 - 1e-12), Float4);
    const Float4 high = __builtin_convertvector(e * (1.0 + 1e-12), Float4);
    const Lane4 size = t < Lane4{} ? -t : t;
    const Int4 near = __builtin_convertvector(size < reach, Int4);
    const Float4 g = (near & (low == high)) != 0 ? low : marker;
    std::memcpy(gain + j, &g, sizeof g);
  }
}

#if VORN_WIDE_ROOTS
VORN_AVX2 void roots_wide(double* x, std::size_t n) noexcept {
  for (std::size_t j = 0; j + 4 <= n; j += 4) _mm256_storeu_pd(x + j, _mm256_sqrt_pd(_mm256_loadu_pd(x + j)));
}

const bool wide_roots = vorn_base::cpu_has_avx2_fma();
#endif

// The RMS detector's levels from its mean squares, in place: the roots are
// off the mean square's recursion and four to a vector where AVX2 runs.
void roots(double* x, std::size_t n) noexcept {
  std::size_t j = 0;
#if VORN_WIDE_ROOTS
  if (wide_roots) {
    j = n & ~std::size_t{3};
    roots_wide(x, j);
  }
#endif
  for (; j < n; ++j) x[j] = std::sqrt(x[j]);
}

}  // namespace

void gains_of(std::span<const double> db, std::span<float> gain) noexcept {
  VORN_INVARIANT(db.size() == gain.size(), "gains_of gives one gain for each level");
  const std::size_t n = db.size();
  const std::size_t wide = n & ~std::size_t{3};
  gains_wide(db.data(), gain.data(), wide);
  for (std::size_t j = 0; j < wide; ++j)
    if (std::isnan(gain[j])) [[unlikely]] gain[j] = static_cast<float>(std::pow(10.0, db[j] / 20.0));
  for (std::size_t j = wide; j < n; ++j) gain[j] = gain_of_inline(db[j]);
}

// The key and the detector frame by frame, each level kept for the stages
// after (the RMS detector's as its mean square); a control period at most.
template <std::uint8_t Detector>
void Compressor::key_levels(const float* left, const float* right, std::size_t m, KeyFeed keys,
                            double* level) noexcept {
  double mean_square = mean_square_;
  const double rms_coefficient = rms_coefficient_;
  const auto detect = [&](float kl, float kr) noexcept -> double {
    if constexpr (Detector == detector_rms) {
      const double l = kl;
      const double r = kr;
      const double p = (l * l + r * r) * 0.5;
      mean_square = (mean_square - p) * rms_coefficient + p;
      return mean_square;
    } else {
      const float al = std::fabs(kl);
      const float ar = std::fabs(kr);
      return std::isnan(ar) ? al : std::max(al, ar);
    }
  };
  if (key_.source.type == KeySource::Type::Own) {
    Key& key = key_;
    const bool hp_on = key.key_highpass.current >= 1.0;
    const bool lp_on = key.key_lowpass.current < 20000.0;
    std::array<biquad::Biquad, 2> hp = key.highpass;
    std::array<biquad::Biquad, 2> lp = key.lowpass;
    for (std::size_t j = 0; j < m; ++j) {
      key.key_gain_db.advance(1);
      const std::uint64_t bits = std::bit_cast<std::uint64_t>(key.key_gain_db.current);
      if (bits != key.last_gain_db) [[unlikely]] {
        key.last_gain_db = bits;
        key.last_gain = std::pow(10.0, key.key_gain_db.current / 20.0);
      }
      const auto g = static_cast<float>(key.last_gain);
      float l = left[j];
      float r = right[j];
      if (hp_on) {
        l = static_cast<float>(hp[0].process(static_cast<double>(l)));
        r = static_cast<float>(hp[1].process(static_cast<double>(r)));
      }
      if (lp_on) {
        l = static_cast<float>(lp[0].process(static_cast<double>(l)));
        r = static_cast<float>(lp[1].process(static_cast<double>(r)));
      }
      level[j] = detect(l * g, r * g);
    }
    key.highpass = hp;
    key.lowpass = lp;
  } else {
    for (std::size_t j = 0; j < m; ++j) {
      const vorn_base::Frame k = key_.signal({left[j], right[j]}, keys[j]);
      level[j] = detect(k.left, k.right);
    }
  }
  mean_square_ = mean_square;
}

// The gain computer's decibels into the reduction's recursion, frame by
// frame; each frame's total gain in dB out. Settled: no parameter glides.
template <bool Settled>
void Compressor::reductions(const double* level_db, const double* attack_coefficient,
                            const double* release_coefficient, std::size_t m, double* total) noexcept {
  double reduction = reduction_db_;
  const auto step = [&](std::size_t j, double change, double floor) noexcept {
    const double target = std::isnan(floor) ? change : std::max(change, floor);
    const double coefficient = reduction > target ? attack_coefficient[j] : release_coefficient[j];
    double r = (reduction - target) * coefficient + target;
    if (target == 0.0 && r > -1e-9) r = 0.0;
    reduction = r;
  };
  if constexpr (Settled) {
    const double threshold = threshold_db_.current;
    const double knee = knee_db_.current;
    const double s = 1.0 / ratio_.current - 1.0;
    const double floor = -range_db_.current;
    const double makeup = makeup_db_.current;
    for (std::size_t j = 0; j < m; ++j) {
      step(j, knee_curve(level_db[j] - threshold, knee, s), floor);
      total[j] = makeup + reduction;
    }
  } else {
    util::Smooth threshold = threshold_db_, ratio = ratio_, knee = knee_db_, range = range_db_, makeup = makeup_db_;
    for (std::size_t j = 0; j < m; ++j) {
      threshold.advance(1);
      ratio.advance(1);
      knee.advance(1);
      const double change = knee_curve(level_db[j] - threshold.current, knee.current, 1.0 / ratio.current - 1.0);
      range.advance(1);
      step(j, change, -range.current);
      makeup.advance(1);
      total[j] = makeup.current + reduction;
    }
    threshold_db_ = threshold;
    ratio_ = ratio;
    knee_db_ = knee;
    range_db_ = range;
    makeup_db_ = makeup;
  }
  reduction_db_ = reduction;
}

std::size_t Compressor::process(std::span<float> left, std::span<float> right, KeyFeed keys) noexcept {
  VORN_INVARIANT(left.size() == right.size(), "a compressor block has as many left frames as right");
  const std::size_t n = left.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t m = std::min(chunk_frames, n - i);
    const std::size_t done = run_chunk(left.data() + i, right.data() + i, m, keys.from(i));
    i += done;
    if (done < m) return i;
  }
  return n;
}

void Compressor::idle(std::size_t frames) noexcept {
  static constexpr KeyInputs none{};
  // Without a glide that moves at the control steps, those steps change
  // nothing; a silent frame that then leaves every bit but the clock's as it
  // was leaves it so for good, and the rest of the run is the clock alone.
  const bool gliding = attack_.moving() || release_.moving() || key_.key_highpass.moving() ||
                       key_.key_lowpass.moving() || key_.key_decay.moving();
  std::array<float, chunk_frames> left;
  std::array<float, chunk_frames> right;
  std::size_t i = 0;
  while (i < frames) {
    if (!gliding) {
      Compressor before = *this;
      float l = 0.0f;
      float r = 0.0f;
      process(l, r, none);
      ++i;
      before.countdown_ = countdown_;
      if (std::memcmp(&before, this, sizeof before) == 0) {
        util::control_steps(countdown_, frames - i, [this] { control(); });
        return;
      }
    }
    const std::size_t n = std::min(frames - i, chunk_frames);
    std::fill_n(left.begin(), n, 0.0f);
    std::fill_n(right.begin(), n, 0.0f);
    i += process(std::span(left.data(), n), std::span(right.data(), n), KeyFeed{&none, 0});
  }
}

// Four stages over the chunk: the control steps, key and detector; the
// levels' decibels (libm's log10, so called apart from the recursion); the
// gain computer and the reduction; the gains and the output. Only the
// detector and the reduction carry state from frame to frame.
std::size_t Compressor::run_chunk(float* left, float* right, std::size_t m, KeyFeed keys) noexcept {
  static_assert(std::is_trivially_copyable_v<Compressor>, "a chunk's rewind copies the compressor: no allocation");
  const Compressor before = *this;
  alignas(64) std::array<double, chunk_frames> level;
  alignas(64) std::array<double, chunk_frames> attack;
  alignas(64) std::array<double, chunk_frames> release;
  alignas(64) std::array<double, chunk_frames> total;
  alignas(64) std::array<float, chunk_frames> gain;

  for (std::size_t t = 0; t < m;) {
    if (countdown_ == 0) {
      control();
      countdown_ = 16;
    }
    const std::size_t c = std::min<std::size_t>(m - t, countdown_);
    countdown_ -= static_cast<std::uint32_t>(c);
    std::fill_n(&attack[t], c, attack_coefficient_);
    std::fill_n(&release[t], c, release_coefficient_);
    if (detector_ == detector_rms)
      key_levels<detector_rms>(left + t, right + t, c, keys.from(t), &level[t]);
    else
      key_levels<detector_peak>(left + t, right + t, c, keys.from(t), &level[t]);
    t += c;
  }
  if (detector_ == detector_rms) roots(level.data(), m);

  // Under the knee's foot a level's dB is not needed: -inf there, which the
  // curve takes to no change. A gliding threshold or knee has no bound.
  const double quiet =
      threshold_db_.moving() || knee_db_.moving() ? 0.0 : quiet_below(threshold_db_.current, knee_db_.current);
  for (std::size_t j = 0; j < m; ++j) {
    const double l = level[j];
    if (l < quiet) {
      level[j] = -std::numeric_limits<double>::infinity();
      continue;
    }
    if (std::bit_cast<std::uint64_t>(l) != last_level_) {
      last_level_ = std::bit_cast<std::uint64_t>(l);
      last_level_db_ = 20.0 * std::log10(std::max(l, 1e-12));
    }
    level[j] = last_level_db_;
  }

  const bool settled = !threshold_db_.moving() && !ratio_.moving() && !knee_db_.moving() && !range_db_.moving() &&
                       !makeup_db_.moving();
  if (settled)
    reductions<true>(level.data(), attack.data(), release.data(), m, total.data());
  else
    reductions<false>(level.data(), attack.data(), release.data(), m, total.data());

  gains_of(std::span(total.data(), m), std::span(gain.data(), m));
  std::size_t bad = 0;
  for (std::size_t j = 0; j < m; ++j)
    bad += std::isfinite(left[j] * gain[j]) && std::isfinite(right[j] * gain[j]) ? 0 : 1;
  if (bad != 0) [[unlikely]] {
    // The frame path from the chunk's start to the first frame it leaves
    // non-finite, so that the state is what the chain's reset will find.
    *this = before;
    for (std::size_t j = 0; j < m; ++j) {
      process(left[j], right[j], keys[j]);
      if (!(std::isfinite(left[j]) && std::isfinite(right[j]))) return j + 1;
    }
    return m;
  }
  for (std::size_t j = 0; j < m; ++j) {
    left[j] *= gain[j];
    right[j] *= gain[j];
  }
  return m;
}

void Compressor::reset() noexcept {
  key_.reset();
  mean_square_ = 0.0;
  reduction_db_ = 0.0;
}

}  // namespace vorn_dsp::chain::dynamics
