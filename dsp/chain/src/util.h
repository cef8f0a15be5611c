// Small building blocks shared by every effect block: the cookbook filter
// design and the resting step of a filter, the trapezoidal state-variable
// filter step, the 16-frame control clock, attack and release factors, a
// power-of-two delay ring with a cubic fractional read, eight first-order
// sections in vector lanes, the one-pole parameter glide that snaps onto its
// target, and the seeded PCG32 generator.
//
// Construction allocates (a delay line's ring); everything else runs on the
// audio thread and never allocates or blocks. Not thread-safe: each value
// belongs to the block that owns it.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/src/lanes.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"

namespace vorn_dsp::chain::util {

// Far above any sane level, low enough that no block's gain, feedback or
// square overflows on it.
inline constexpr float hostile_level = 1.0e4f;

// What a block may be fed: NaN, the infinities and anything louder than
// hostile_level become silence alike, since a frame held at +80 dBFS rings
// through a reverb's tail for seconds. Sane values pass untouched.
inline float tame(float v) noexcept {
  if (v <= hostile_level && v >= -hostile_level) return v;
  return 0.0f;
}

// The frame power a level compensation counts. Past +18 dBFS a saturating
// curve is flat: a louder frame would only hold the makeup near its ceiling
// for as long as the average remembers it.
inline double compensated_power(double p) noexcept {
  constexpr double max_power = 64.0;
  if (p <= max_power) return p;
  return p != p ? 0.0 : max_power;
}

// The cookbook design for arguments the chain has checked before any block
// exists (rate and ranges), where it cannot fail; a failure is a broken
// invariant.
biquad::Coefficients rbj(biquad::FilterType type, double rate, double hz, double q, double gain_db) noexcept;

class DelayLine {
 public:
  // A line that holds at least `frames` frames of delay: the ring is the
  // smallest power of two of at least frames + 12 samples (16 at least).
  explicit DelayLine(std::size_t frames);
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;
  DelayLine(DelayLine&&) noexcept = default;
  DelayLine& operator=(DelayLine&&) noexcept = default;

  void write(float x) noexcept {
    buffer_[position_] = x;
    position_ = (position_ + 1) & mask_;
  }

  // sample(0), ..., sample(n - 1) in turn, as n calls of write() would,
  // straight into the ring where they do not wrap.
  template <class F>
  void write(std::size_t n, F&& sample) noexcept {
    float* ring = buffer_.data();
    if (position_ + n <= buffer_.size()) {
      float* to = ring + position_;
      for (std::size_t j = 0; j < n; ++j) to[j] = sample(j);
    } else {
      for (std::size_t j = 0; j < n; ++j) ring[(position_ + j) & mask_] = sample(j);
    }
    position_ = (position_ + n) & mask_;
  }

  // The sample of age k (0 = newest), k taken modulo the length.
  float at_age(std::size_t k) const noexcept { return buffer_[(position_ - 1 - k) & mask_]; }

  // The samples of ages k, k - 1, ..., k + 1 - out.size() (oldest first),
  // k taken modulo the length; out no longer than the line.
  void ages(std::size_t k, std::span<float> out) const noexcept {
    const std::size_t start = (position_ - 1 - k) & mask_;
    const std::size_t first = std::min(out.size(), buffer_.size() - start);
    std::copy_n(buffer_.data() + start, first, out.data());
    std::copy_n(buffer_.data(), out.size() - first, out.data() + first);
  }

  // The Catmull-Rom interpolated sample of age d, d clamped to [1, len - 4].
  float read(double d) const noexcept;

  // Every stored sample is exactly 0.0 (-0.0 counts, NaN does not).
  bool is_clear() const noexcept;
  void clear() noexcept;

  std::size_t len() const noexcept { return buffer_.size(); }
  // The ring itself, for block readers that take runs of it in place.
  const float* data() const noexcept { return buffer_.data(); }
  std::size_t mask() const noexcept { return mask_; }
  std::size_t position() const noexcept { return position_; }

 private:
  std::vector<float> buffer_;
  std::size_t mask_ = 0;
  std::size_t position_ = 0;
};

// Four doubles in one vector: one register where the target has them (the
// AVX2 clones), two halves where it does not; the same operations lane for
// lane either way. Moved in and out with memcpy and never passed to or
// returned from a function, so no call's ABI depends on the target.
using Lane4 = vorn_base::FourDoubles;

// Eight first-order sections y = b0 x + b1 x1 - a1 y1 side by side, one per
// line of a network, each flushed below 1e-30; laid out so one step runs all
// eight in vector lanes.
struct Sections {
  alignas(32) std::array<double, 8> b0{1, 1, 1, 1, 1, 1, 1, 1};
  alignas(32) std::array<double, 8> b1{};
  alignas(32) std::array<double, 8> a1{};
  alignas(32) std::array<double, 8> x1{};
  alignas(32) std::array<double, 8> y1{};

  void step(std::array<double, 8>& v) noexcept {
    for (std::size_t i = 0; i < 8; i += 4) {
      Lane4 x, p, q, b, c, a;
      std::memcpy(&x, &v[i], sizeof x);
      std::memcpy(&p, &x1[i], sizeof p);
      std::memcpy(&q, &y1[i], sizeof q);
      std::memcpy(&b, &b0[i], sizeof b);
      std::memcpy(&c, &b1[i], sizeof c);
      std::memcpy(&a, &a1[i], sizeof a);
      Lane4 y = b * x + c * p - a * q;
      const Lane4 zero{};
      y = (y < 1e-30 && y > -1e-30) ? zero : y;  // NaN stays
      std::memcpy(&x1[i], &x, sizeof x);
      std::memcpy(&y1[i], &y, sizeof y);
      std::memcpy(&v[i], &y, sizeof y);
    }
  }
  bool still() const noexcept {
    for (std::size_t i = 0; i < 8; ++i)
      if (x1[i] != 0.0 || y1[i] != 0.0) return false;
    return true;
  }
  void clear() noexcept { x1 = y1 = {}; }
};

// One-pole glide of a parameter: each step covers `coefficient` of the
// remaining distance and snaps onto the target once within
// (|target| + 1) * 1e-9 of it. Setting a parameter writes only `target`.
struct Smooth {
  double current = 0.0;
  double target = 0.0;
  double coefficient = 1.0;

  Smooth() = default;
  Smooth(double initial, double coefficient_) noexcept
      : current(initial), target(initial), coefficient(coefficient_) {}
  // Starts at rest on `initial` with the glide of `glide_seconds` at `rate`.
  static Smooth glide(double initial, double glide_seconds, double rate) noexcept {
    return Smooth(initial, coefficient_for(glide_seconds, rate));
  }

  // 1 - e^(-1 / (T * rate)); a glide time of 0 (or below) reaches the target at once.
  static double coefficient_for(double glide_seconds, double rate) noexcept;

  // Moves `current` at most n steps towards `target`.
  void advance(std::uint32_t n) noexcept {
    if (current == target) return;  // the common case, kept inline
    step_towards(n);
  }
  // A NaN on either side counts as moving.
  bool moving() const noexcept { return !(current == target); }

 private:
  void step_towards(std::uint32_t n) noexcept;
};

// The control clock most kinds share: true on the frame whose countdown is 0
// (the first frame a block runs, then every 16th), moving the countdown on.
inline bool control_due(std::uint32_t& countdown) noexcept {
  const bool due = countdown == 0;
  if (due) countdown = 16;
  --countdown;
  return due;
}

// `frames` turns of that clock at once, `control` running on each due frame:
// the same as that many control_due calls where nothing else in the frames
// depends on the control step.
template <class F>
inline void control_steps(std::uint32_t& countdown, std::size_t frames, F&& control) noexcept {
  while (frames > 0) {
    if (countdown == 0) {
      countdown = 16;
      control();
    }
    const auto run = static_cast<std::uint32_t>(std::min<std::size_t>(frames, countdown));
    countdown -= run;
    frames -= run;
  }
}

// The per-frame factor e^(-1 / (T * rate)) of an attack, release or decay of
// T seconds, T at least 10 microseconds.
double time_coefficient(double seconds, double rate) noexcept;

// Bit for bit equal: a state a deterministic step leaves with the same bits
// is a fixed point of that step.
inline bool same(double a, double b) noexcept {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The resting step of a filter: one zero input, unless its state is all zero.
inline void settle(biquad::Biquad& b) noexcept {
  if (b.x1 != 0.0 || b.x2 != 0.0 || b.y1 != 0.0 || b.y2 != 0.0) b.process(0.0);
}
// `frames` such steps. A filter that one step leaves as it was (all zero, or
// held on the smallest values) stays so, which ends the steps early.
inline void settle(biquad::Biquad& b, std::size_t frames) noexcept {
  for (std::size_t i = 0; i < frames; ++i) {
    const double x1 = b.x1, x2 = b.x2, y1 = b.y1, y2 = b.y2;
    if (x1 == 0.0 && x2 == 0.0 && y1 == 0.0 && y2 == 0.0) return;
    b.process(0.0);
    if (same(b.x1, x1) && same(b.x2, x2) && same(b.y1, y1) && same(b.y2, y2)) return;
  }
}
// A value that one step x <- step(x) leaves as it was stays so; `frames`
// steps, ended early there.
template <class F>
inline void decay(double& x, std::size_t frames, F&& step) noexcept {
  for (std::size_t i = 0; i < frames; ++i) {
    const double next = step(x);
    if (same(next, x)) return;
    x = next;
  }
}

// The trapezoidal state-variable filter at warped cutoff g and damping k:
// its coefficients, and one step of its two integrator states.
struct SvfCoefficients {
  double a1, a2, a3;
};
inline SvfCoefficients svf_coefficients(double g, double k) noexcept {
  const double a1 = 1.0 / (1.0 + g * (g + k));
  const double a2 = g * a1;
  return {a1, a2, g * a2};
}
struct SvfOutput {
  double band, low;
};
inline SvfOutput svf_step(const SvfCoefficients& c, double& ic1, double& ic2, double x) noexcept {
  const double d = x - ic2;
  const double band = c.a1 * ic1 + c.a2 * d;
  const double low = ic2 + c.a2 * ic1 + c.a3 * d;
  ic1 = 2.0 * band - ic1;
  ic2 = 2.0 * low - ic2;
  return {band, low};
}

// Row i of a kind's rows as a smoother: at rest on values[i], gliding at the
// row's glide time.
inline Smooth smooth(std::span<const params::Row> rows, std::span<const double> values, std::size_t i,
                     double rate) noexcept {
  return Smooth::glide(values[i], rows[i].glide_seconds, rate);
}

// PCG32 (XSH-RR), the generator of every block that draws noise or random
// values. Stream k of a block seed starts from
// ((seed ^ k) * 0x9e3779b97f4a7c15) ^ 0x853c49e6748fea9b, followed by one
// state step.
struct Pcg32 {
  std::uint64_t state = 0;

  static constexpr std::uint64_t multiplier = 6364136223846793005ull;
  static constexpr std::uint64_t increment = 1442695040888963407ull;

  static constexpr Pcg32 stream(std::uint64_t seed, std::uint64_t k) noexcept {
    Pcg32 g{((seed ^ k) * 0x9e3779b97f4a7c15ull) ^ 0x853c49e6748fea9bull};
    g.state = g.state * multiplier + increment;
    return g;
  }

  constexpr std::uint32_t next() noexcept {
    const std::uint64_t s = state;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const auto rot = static_cast<std::uint32_t>(s >> 59);
    state = s * multiplier + increment;
    return (xorshifted >> rot) | (xorshifted << ((32u - rot) & 31u));
  }

  // r * 2^-32, in [0, 1).
  constexpr double uniform() noexcept { return static_cast<double>(next()) * 0x1p-32; }
  // 2 uniform() - 1, in [-1, 1).
  constexpr double bipolar() noexcept { return 2.0 * uniform() - 1.0; }
};

}  // namespace vorn_dsp::chain::util
