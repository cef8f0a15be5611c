#include "dsp/blocks/src/compressor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/src/saturate.h"
#include "base/src/target_clones.h"

namespace vorn_dsp::compressor {
namespace {

constexpr std::uint32_t mask = Compressor::delay_size - 1;

bool within(float v, float lo, float hi) { return v >= lo && v <= hi; }

float db(float x) { return 20.0f * std::log10(x); }
float linear(float d) { return std::pow(10.0f, d / 20.0f); }

// std::fmax for levels: a NaN on one side gives the other. Inline, where
// libm's fmaxf would be a call every frame.
[[gnu::always_inline]] inline float larger(float a, float b) {
  if (std::isnan(b)) return a;
  if (std::isnan(a)) return b;
  return a < b ? b : a;  // maxss, no branch on which side is louder
}

float flush(float v) { return std::fpclassify(v) == FP_SUBNORMAL ? 0.0f : v; }

bool valid_rate(double rate) { return std::isfinite(rate) && rate >= 8000.0 && rate <= 384000.0; }

constexpr float rise_floor = Compressor::unity_rise_floor;

// One frame of the detector towards the curve's target: instant down, up at
// the rise for the target's depth. A template so `run` and both block paths
// share it without naming the private gain state.
template <class Gain>
[[gnu::always_inline]] inline void detect(Gain& g, float target, float rise, float rate) {
  if (target > g.detector) {
    const float c = target >= rise_floor ? rise : linear(std::max(-db(target), 2.0f) / (0.0025f * rate)) - 1.0f;
    g.detector = std::min(g.detector + (target - g.detector) * c, 1.0f);
  } else {
    g.detector = target;
  }
  if (!std::isfinite(g.detector)) g.detector = 1.0f;
}

// One frame of the warped gain: a glide by its step, or a release by
// multiplication. A gain flushed to exactly 0 (by levels near the top of
// single precision) could never grow again by multiplication: it is released
// from the smallest normal value instead. fmin keeps an instant release
// (step ∞) at 1.
template <class Gain>
[[gnu::always_inline]] inline void warp(Gain& g) {
  if (g.step < 1.0f) {
    g.warped += (g.warped_target - g.warped) * g.step;
  } else {
    g.warped = std::fmin(std::max(g.warped, std::numeric_limits<float>::min()) * g.step, 1.0f);
  }
}

// The applied gain and its decibels. The logarithm is a function of the
// gain's bits: the same gain keeps it.
template <class Gain>
[[gnu::always_inline]] inline void set_applied(Gain& g, float value) noexcept {
  if (std::bit_cast<std::uint32_t>(value) != std::bit_cast<std::uint32_t>(g.applied_gain)) {
    g.applied_gain = value;
    // Floored so that a zero gain reads as a very deep reduction, not -∞, which
    // would turn the meter's release into NaN for good.
    g.applied_gain_db = db(std::max(value, std::numeric_limits<float>::min()));
  }
}

std::uint32_t differ(float a, float b) { return std::bit_cast<std::uint32_t>(a) ^ std::bit_cast<std::uint32_t>(b); }

constexpr double factorial(int n) { return n <= 1 ? 1.0 : static_cast<double>(n) * factorial(n - 1); }

// The sine's series to a^23 (the next term is under 2e-18 on [0, π/2]) in
// plain double steps, no call; its terms are paired so that few steps wait
// on one another.
[[gnu::always_inline]] inline double series_at(double a) noexcept {
  const double s = a * a;
  const double s2 = s * s;
  const double s4 = s2 * s2;
  const double s8 = s4 * s4;
  const double q0 = -1.0 / factorial(3) + s / factorial(5);
  const double q1 = -1.0 / factorial(7) + s / factorial(9);
  const double q2 = -1.0 / factorial(11) + s / factorial(13);
  const double q3 = -1.0 / factorial(15) + s / factorial(17);
  const double q4 = -1.0 / factorial(19) + s / factorial(21);
  const double r0 = q0 + q1 * s2;
  const double r1 = q2 + q3 * s2;
  const double r2 = q4 - s2 / factorial(23);
  return a + a * s * ((r0 + r1 * s4) + r2 * s8);
}

// The kept sine first. A sine kept from the series has its room cut by how
// far the series may lie from libm: the float libm would give at a nearby
// argument still cannot change. Outside [0, 1], where that distance was not
// measured, and wherever the series lies too near the edge of a float's
// rounding interval, libm decides. `series` gives the series at the argument.
template <class Sine, class Series>
[[gnu::always_inline]] inline float sine_of(float warped, Sine& sine, Series series) noexcept {
  const double a = static_cast<double>(warped * 1.5707964f);
  if (sine.holds(a)) return sine.value;
  if (warped >= 0.0f && warped <= 1.0f) {
    Sine s = Sine::at(a, series(a));
    s.room -= Compressor::series_error;
    if (s.room > 0.0) {
      sine = s;
      return s.value;
    }
  }
  sine = Sine::at(a, std::sin(a));
  return sine.value;
}

}  // namespace

double Compressor::series_sine(double a) noexcept { return series_at(a); }

float Compressor::applied_sine(float warped) noexcept {
  Sine none;
  return warped_sine(warped, none);
}

[[gnu::always_inline]] inline float Compressor::warped_sine(float warped, Sine& sine) noexcept {
  return sine_of(warped, sine, [](double a) { return series_at(a); });
}

// Field by field: a copy of the whole state as one array goes through memory
// and stalls on the stores just made to it.
bool Compressor::same_bits(const Gain& a, const Gain& b) noexcept {
  return (differ(a.detector, b.detector) | differ(a.warped, b.warped) | differ(a.warped_target, b.warped_target) |
          differ(a.step, b.step) | differ(a.attack_peak, b.attack_peak) | differ(a.cached_warped, b.cached_warped) |
          differ(a.applied_gain, b.applied_gain) | differ(a.applied_gain_db, b.applied_gain_db)) == 0;
}

// libm's sine is within an ulp of the true one, and a sine moves at most
// |Δa|·(|cos a₀| + |Δa|) from a₀: while that stays inside the rounding
// interval of the float last given, less both ends' libm error, libm would
// give the same float again.
[[gnu::always_inline]] inline Compressor::Sine Compressor::Sine::at(double argument, double sine) noexcept {
  const auto value = static_cast<float>(sine);
  // The neighbours of a positive float are one step of its bits away; at 0
  // the one below reads as NaN, and a NaN room never lets a sine be skipped.
  const auto bits = std::bit_cast<std::uint32_t>(value);
  const double below = (static_cast<double>(value) + static_cast<double>(std::bit_cast<float>(bits - 1))) / 2.0;
  const double above = (static_cast<double>(value) + static_cast<double>(std::bit_cast<float>(bits + 1))) / 2.0;
  Sine s;
  s.argument = argument;
  s.cos_squared = std::max(0.0, 1.0 - sine * sine);
  s.room = std::min(sine - below, above - sine) - 1e-15;
  s.value = value;
  return s;
}

// d·(|cos a₀| + d) < room, with |cos a₀| ≤ sqrt(1 - sin²) + 1e-7 for libm's
// sine (within 3e-8), squared so that no root is taken.
[[gnu::always_inline]] inline bool Compressor::Sine::holds(double a) const noexcept {
  const double d = std::fabs(a - argument);
  const double left = room - d * d - 1e-7 * d;
  return left > 0.0 && d * d * cos_squared < left * left;
}

[[gnu::always_inline]] inline void Compressor::apply_warped(float warped, Gain& g, Sine& sine) noexcept {
  set_applied(g, warped_sine(warped, sine));
}

bool Settings::valid() const noexcept {
  return within(threshold_db, -100.0f, 0.0f) && within(knee_db, 0.0f, 40.0f) && within(ratio, 1.0f, 20.0f) &&
         within(attack, 0.0f, 1.0f) && within(release, 0.0f, 1.0f);
}

Curve Curve::make(float threshold_db, float knee_db, float ratio) noexcept {
  Curve c;
  c.threshold_db = threshold_db;
  c.threshold = linear(threshold_db);
  c.knee_db = knee_db;
  c.ratio = ratio;
  c.knee_top_db = threshold_db + knee_db;
  c.knee_top = linear(c.knee_top_db);

  // Fit k so that the knee's slope just above its top meets 1/ratio.
  const float f = 1.001f * c.knee_top;
  const float target_slope = 1.0f / ratio;
  float lower = 0.1f;
  float upper = 10000.0f;
  c.k = 5.0f;
  for (int i = 0; i < 15; ++i) {
    const float slope = (db(c.knee(f)) - db(c.knee(c.knee_top))) / (db(f) - c.knee_top_db);
    if (slope < target_slope) {
      upper = c.k;
    } else {
      lower = c.k;
    }
    c.k = std::sqrt(lower * upper);
  }
  c.knee_out_db = db(c.knee(c.knee_top));
  return c;
}

float Curve::knee(float x) const noexcept { return threshold + (1.0f - std::exp(-(x - threshold) * k)) / k; }

float Curve::output(float x) const noexcept {
  if (x <= threshold) return x;
  if (x < knee_top) return knee(x);
  return linear(knee_out_db + (db(x) - knee_top_db) / ratio);
}

float Curve::makeup() const noexcept {
  const float full_scale =
      knee_top > 1.0f && threshold <= 1.0f ? knee(1.0f) : linear(knee_out_db + (0.0f - knee_top_db) / ratio);
  return std::pow(1.0f / full_scale, 0.6f);
}

Result<Compressor> Compressor::make(const Settings& settings, const vorn_base::ProcessSpec& spec) noexcept {
  if (!valid_rate(spec.rate) || !settings.valid()) return std::unexpected(Error::InvalidParameter);
  Compressor c;
  c.rate_ = static_cast<float>(spec.rate);
  const float span = std::floor(0.006f * c.rate_);
  c.lookahead_ = std::min(vorn_base::to_u32(static_cast<double>(span)), std::uint32_t{1023});
  c.meter_coefficient_ =
      static_cast<float>(1.0 - std::exp(-1.0 / (0.325 * static_cast<double>(c.rate_))));
  c.settings_ = settings;
  c.curve_ = Curve::make(settings.threshold_db, settings.knee_db, settings.ratio);
  c.makeup_ = c.curve_.makeup();
  c.unity_rise_ = linear(2.0f / (0.0025f * c.rate_)) - 1.0f;
  c.restart();
  return c;
}

void Compressor::restart() noexcept {
  delay_left_.fill(0.0f);
  delay_right_.fill(0.0f);
  read_ = 0;
  write_ = lookahead_;
  frame_ = 0;
  gain_.detector = 0.0f;
  gain_.warped = 1.0f;
  gain_.warped_target = 0.0f;
  gain_.step = 0.0f;
  gain_.attack_peak = -1.0f;
  meter_ = 1.0f;
  reduction_db_ = 0.0f;
  has_pending_ = false;
  rest_in_ = 0;
  same_in_ = 0;
  still_frames_ = 0;
  resting_ = false;
}

Result<void> Compressor::configure(const Settings& settings) noexcept {
  if (!settings.valid()) return std::unexpected(Error::InvalidParameter);
  curve_ = Curve::make(settings.threshold_db, settings.knee_db, settings.ratio);
  makeup_ = curve_.makeup();
  settings_ = settings;
  // The applied-gain cache stays: it is a pure function of the warped gain.
  restart();
  return {};
}

Result<void> Compressor::set_targets(const Settings& settings) noexcept {
  if (!settings.valid()) return std::unexpected(Error::InvalidParameter);
  pending_ = settings;
  has_pending_ = true;
  resting_ = false;
  still_frames_ = 0;
  return {};
}

bool Compressor::take_pending() noexcept {
  if (!has_pending_) return false;
  has_pending_ = false;
  const bool remade = pending_.threshold_db != settings_.threshold_db || pending_.knee_db != settings_.knee_db ||
                      pending_.ratio != settings_.ratio;
  if (remade) {
    curve_ = Curve::make(pending_.threshold_db, pending_.knee_db, pending_.ratio);
    makeup_ = curve_.makeup();
  }
  settings_ = pending_;
  return remade;
}

void Compressor::update_step() noexcept {
  if (!std::isfinite(gain_.detector)) gain_.detector = 1.0f;
  const auto detector_bits = std::bit_cast<std::uint32_t>(gain_.detector);
  if (!asin_known_ || detector_bits != asin_of_) {
    asin_known_ = true;
    asin_of_ = detector_bits;
    asin_ = static_cast<float>(std::asin(static_cast<double>(gain_.detector)) / (std::numbers::pi / 2.0));
  }
  gain_.warped_target = asin_;
  const float u = gain_.warped;
  const float l = gain_.warped_target;
  const std::array<std::uint32_t, 5> key{std::bit_cast<std::uint32_t>(u), std::bit_cast<std::uint32_t>(l),
                                         std::bit_cast<std::uint32_t>(gain_.attack_peak),
                                         std::bit_cast<std::uint32_t>(settings_.attack),
                                         std::bit_cast<std::uint32_t>(settings_.release)};
  if (step_memo_.known && key == step_memo_.key) {
    gain_.attack_peak = step_memo_.attack_peak;
    gain_.step = step_memo_.step;
    return;
  }
  const float delta = l == 0.0f ? (u >= 0.0f ? 1.0f : db(u / l)) : db(u / l);
  if (u >= l) {
    if (!std::isnan(delta)) gain_.attack_peak = std::max(gain_.attack_peak, delta);
    const float base = 0.25f / std::max(gain_.attack_peak, 0.5f);
    gain_.step = 1.0f - std::pow(base, 1.0f / (std::max(settings_.attack, 0.001f) * rate_));
  } else {
    gain_.attack_peak = -1.0f;
    const float d = std::isnan(delta) ? -1.0f : std::clamp(delta, -12.0f, 0.0f);
    const float t = (d + 12.0f) / 4.0f;
    const float s = rate_ * settings_.release *
                    (0.09f + 0.005988747f * t + 0.05040951f * t * t + 0.0126554165f * t * t * t +
                     0.0009463206f * t * t * t * t);
    gain_.step = linear(5.0f / s);
  }
  step_memo_ = {key, gain_.attack_peak, gain_.step, true};
}

Frame Compressor::run(Frame in) noexcept {
  resting_ = false;
  const auto in_bits = std::bit_cast<std::uint64_t>(in);
  if (in_bits != rest_in_) {
    rest_in_ = in_bits;
    same_in_ = 0;
  }
  if (same_in_ < delay_size) ++same_in_;
  // Only once the delay line holds nothing but this input can a frame repeat.
  const bool watch = same_in_ == delay_size && !has_pending_;
  const Gain before = gain_;

  if (frame_ % 128 == 0) take_pending();
  if (frame_ % 32 == 0) update_step();

  delay_left_[write_] = in[0];
  delay_right_[write_] = in[1];

  // The left level stands when the right one is NaN.
  const float x = larger(std::fabs(in[0]), std::fabs(in[1]));
  const float g = x <= std::max(0.0001f, curve_.threshold) ? 1.0f : curve_.gain(x);
  detect(gain_, g, unity_rise_, rate_);
  warp(gain_);

  if (gain_.warped != gain_.cached_warped) {
    gain_.cached_warped = gain_.warped;
    apply_warped(gain_.warped, gain_, sine_);
  }

  meter_step();

  const float left = delay_left_[read_];
  const float right = delay_right_[read_];
  read_ = (read_ + 1) & mask;
  write_ = (write_ + 1) & mask;
  ++frame_;

  if (frame_ % 32 == 0) {
    gain_.detector = flush(gain_.detector);
    gain_.warped = flush(gain_.warped);
  }
  if (frame_ % 128 == 0) reduction_db_ = meter_;

  const Frame out{flush(left * gain_.applied_gain * makeup_), flush(right * gain_.applied_gain * makeup_)};
  // A whole round of the 32- and 128-frame steps that changed nothing is a
  // fixed point: every later frame of this input repeats it.
  if (watch && same_bits(before, gain_)) {
    if (++still_frames_ >= 128) {
      resting_ = true;
      rest_out_ = out;
    }
  } else {
    still_frames_ = 0;
  }
  return out;
}

VORN_TARGET_CLONES void Compressor::process_block(std::span<const Frame> in, std::span<Frame> out) noexcept {
  // What `run` keeps in members lives in locals here, which the delay line's
  // stores cannot alias; the members are brought up to date around the
  // 32-frame steps that use them and at the end.
  Gain g = gain_;
  Curve curve = curve_;
  // At or under the threshold the curve's gain is x / x, exactly 1.
  float quiet = std::max(0.0001f, curve.threshold);
  Sine sine = sine_;
  float makeup = makeup_;
  float meter = meter_;
  float reduction = reduction_db_;
  std::uint32_t read_at = read_;
  std::uint32_t write_at = write_;
  std::uint64_t frame = frame_;
  std::uint64_t rest_in = rest_in_;
  std::uint32_t same_in = same_in_;
  std::uint32_t still = still_frames_;
  bool resting = resting_;
  Frame rest_out = rest_out_;
  const float rate = rate_;
  const float rise = unity_rise_;
  const float meter_coefficient = meter_coefficient_;
  float* const delay_left = delay_left_.data();
  float* const delay_right = delay_right_.data();
  auto meter_step = [&] {
    if (g.applied_gain_db < meter) {
      meter = g.applied_gain_db;
    } else {
      meter += (g.applied_gain_db - meter) * meter_coefficient;
    }
  };

  // The pending settings and the 32-frame step, at a frame on a 32-frame
  // boundary.
  auto round_step = [&] {
    if (frame % 128 == 0 && take_pending()) {
      curve = curve_;
      makeup = makeup_;
      quiet = std::max(0.0001f, curve.threshold);
    }
    gain_ = g;
    update_step();
    g = gain_;
  };

  std::size_t i = 0;
  while (i < in.size()) {
    const Frame x = in[i];
    const auto in_bits = std::bit_cast<std::uint64_t>(x);
    if (resting && in_bits == rest_in) {
      // A run of the held input: only the meter moves, and once a step
      // leaves it as it was every later step does too, so the rest of the
      // run is the counters and the reading at the boundaries it crosses.
      std::size_t end = i + 1;
      while (end < in.size() && std::bit_cast<std::uint64_t>(in[end]) == rest_in) ++end;
      std::size_t k = i;
      for (bool moved = true; k < end && moved;) {
        const auto was = std::bit_cast<std::uint32_t>(meter);
        meter_step();
        moved = std::bit_cast<std::uint32_t>(meter) != was;
        ++frame;
        if (frame % 128 == 0) reduction = meter;
        ++k;
      }
      const std::uint64_t from = frame;
      frame += end - k;
      if (frame / 128 != from / 128) reduction = meter;
      const auto run = static_cast<std::uint32_t>((end - i) & mask);
      read_at = (read_at + run) & mask;
      write_at = (write_at + run) & mask;
      std::fill(out.begin() + static_cast<std::ptrdiff_t>(i), out.begin() + static_cast<std::ptrdiff_t>(end), rest_out);
      i = end;
      continue;
    }
    resting = false;

    // Up to the next 32-frame boundary, while no frame can be watched for
    // rest (its input not yet the same for a whole delay line), the three
    // recursions run one after the other: the curve's gains for every frame
    // first, which need no state, so that their libm calls overlap; then the
    // detector and the warped gain; then the sine, the meter and the output.
    // Each value is the frame step's, in the same order.
    const std::size_t len = std::min<std::size_t>(in.size() - i, 32 - frame % 32);
    std::uint64_t seen = rest_in;
    std::uint32_t same = same_in;
    bool watched = false;
    for (std::size_t k = 0; k < len; ++k) {
      const auto b = std::bit_cast<std::uint64_t>(in[i + k]);
      if (b != seen) {
        seen = b;
        same = 0;
      }
      if (same < delay_size) ++same;
      watched = watched || same == delay_size;
    }
    if (len > 1 && !watched) {
      rest_in = seen;
      same_in = same;
      still = 0;
      if (frame % 32 == 0) round_step();
      std::array<float, 32> targets;
      for (std::size_t k = 0; k < len; ++k) {
        const Frame f = in[i + k];
        const float level = larger(std::fabs(f[0]), std::fabs(f[1]));
        targets[k] = level <= quiet ? 1.0f : curve.gain(level);
      }
      std::array<float, 32> warps;
      for (std::size_t k = 0; k < len; ++k) {
        detect(g, targets[k], rise, rate);
        warp(g);
        warps[k] = g.warped;
      }
      // A gain still moving far enough to change its sine at the round's end
      // takes every frame's series ahead, free of the kept sine's chain.
      std::array<double, 32> series;
      const bool moving = !sine.holds(static_cast<double>(warps[len - 1] * 1.5707964f));
      if (moving)
        for (std::size_t k = 0; k < len; ++k) series[k] = series_at(static_cast<double>(warps[k] * 1.5707964f));
      for (std::size_t k = 0; k < len; ++k) {
        if (warps[k] != g.cached_warped) {
          g.cached_warped = warps[k];
          if (moving) {
            set_applied(g, sine_of(warps[k], sine, [&](double) { return series[k]; }));
          } else {
            apply_warped(warps[k], g, sine);
          }
        }
        meter_step();
        const Frame f = in[i + k];
        delay_left[write_at] = f[0];
        delay_right[write_at] = f[1];
        const float left = delay_left[read_at];
        const float right = delay_right[read_at];
        read_at = (read_at + 1) & mask;
        write_at = (write_at + 1) & mask;
        out[i + k] = Frame{flush(left * g.applied_gain * makeup), flush(right * g.applied_gain * makeup)};
      }
      frame += len;
      if (frame % 32 == 0) {
        g.detector = flush(g.detector);
        g.warped = flush(g.warped);
      }
      if (frame % 128 == 0) reduction = meter;
      i += len;
      continue;
    }

    if (in_bits != rest_in) {
      rest_in = in_bits;
      same_in = 0;
    }
    if (same_in < delay_size) ++same_in;
    const bool watch = same_in == delay_size && !has_pending_;
    // Only a watched frame compares its state with the one before.
    Gain before{};
    if (watch) [[unlikely]]
      before = g;

    if (frame % 32 == 0) [[unlikely]]
      round_step();

    delay_left[write_at] = x[0];
    delay_right[write_at] = x[1];

    const float level = larger(std::fabs(x[0]), std::fabs(x[1]));
    const float target = level <= quiet ? 1.0f : curve.gain(level);
    detect(g, target, rise, rate);
    warp(g);
    if (g.warped != g.cached_warped) {
      g.cached_warped = g.warped;
      apply_warped(g.warped, g, sine);
    }
    meter_step();

    const float left = delay_left[read_at];
    const float right = delay_right[read_at];
    read_at = (read_at + 1) & mask;
    write_at = (write_at + 1) & mask;
    ++frame;
    if (frame % 32 == 0) {
      g.detector = flush(g.detector);
      g.warped = flush(g.warped);
    }
    if (frame % 128 == 0) reduction = meter;

    const Frame y{flush(left * g.applied_gain * makeup), flush(right * g.applied_gain * makeup)};
    out[i] = y;
    if (watch && same_bits(before, g)) {
      if (++still >= 128) {
        resting = true;
        rest_out = y;
      }
    } else {
      still = 0;
    }
    ++i;
  }

  gain_ = g;
  sine_ = sine;
  meter_ = meter;
  reduction_db_ = reduction;
  read_ = read_at;
  write_ = write_at;
  frame_ = frame;
  rest_in_ = rest_in;
  same_in_ = same_in;
  still_frames_ = still;
  resting_ = resting;
  rest_out_ = rest_out;
}

}  // namespace vorn_dsp::compressor
