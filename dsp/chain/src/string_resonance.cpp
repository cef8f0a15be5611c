/*
 * Drives a bank of tuned delay loops with the mono sum of the input and replaces the input with
 * their panned output. The constructor gives each string a region of one shared buffer, then runs
 * control, which turns smoothed decay, damping and spread into per-string coefficients. For each
 * frame, process refreshes these when due, blocks the input's offset, then reads, filters and
 * rewrites every loop. set only moves targets.
 */
#include "dsp/chain/src/string_resonance.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "base/src/pitch.h"
#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_dsp::chain::string_resonance {

namespace {

// One-pole coefficient for a 50 Hz corner, as 314.159 is 2 * pi * 50; at 48000 Hz it is about
// 0.9935.
double dc_pole_for(double rate) noexcept { return std::exp(-314.1592653589793 / rate); }

}  // namespace

std::optional<std::size_t> resonance_strings(std::uint8_t low, std::uint8_t high, std::uint8_t step) noexcept {
  const bool keys = low >= 21 && high <= 108 && high >= low;
  if (!keys || (step != 1 && step != 2)) return std::nullopt;
  // The step is already known to be 1 or 2 here. The division drops a remainder, so keys 21 to 24
  // every 2 give span 1 and two strings, 21 and 23.
  const std::size_t span = static_cast<std::size_t>(high - low) / step;
  if (span >= 48) return std::nullopt;
  return span + 1;
}

StringResonance::StringResonance(std::span<const double> values, std::uint8_t low, std::uint8_t high,
                                 std::uint8_t step, const vorn_base::ProcessSpec& spec)
    : rate_(spec.rate) {
  VORN_INVARIANT(values.size() >= rows.size(), "a string resonance block is built from four values");
  const std::size_t n = resonance_strings(low, high, step).value_or(1);
  std::size_t offset = 0;
  resonators_.reserve(n);
  for (std::size_t c = 0; c < n; ++c) {
    const auto key = static_cast<std::uint8_t>(low + step * c);
    const double f = vorn_base::hz_of_note(static_cast<double>(key));
    const double l = spec.rate / f;
    if (l < 4.0) continue;  // above a quarter of the rate
    Resonator r;
    // Leaves room for the oldest sample the interpolation reads, two frames past the whole delay,
    // and rounds up to a power of two so that a mask can wrap the index. A 440 Hz string at 48000
    // Hz has l = 109.09, hence 110 + 4 and a capacity of 128.
    const std::size_t capacity = std::bit_ceil(vorn_base::to_usize(std::ceil(l)) + 4);
    r.offset = offset;
    r.mask = capacity - 1;
    offset += capacity;
    r.period = l;
    r.omega = 2.0 * std::numbers::pi * f / spec.rate;
    r.cos_omega = std::cos(r.omega);
    r.sin_omega = std::sin(r.omega);
    const double h = std::pow(0.4, static_cast<double>(step * c) / 48.0);
    r.decay_constant = 6.907755278982138 / (h * f);
    r.loss_target = std::pow(10.0, -6.0 / f);
    // Counts skipped strings too, as norm_ does, so a string keeps its place and level whatever
    // the rate.
    r.pan = n == 1 ? 0.0 : 2.0 * static_cast<double>(c) / static_cast<double>(n - 1) - 1.0;
    r.whole = vorn_base::to_usize(l);
    resonators_.push_back(r);
  }
  buffer_.assign(std::max<std::size_t>(offset, 1), 0.0f);
  // The amount glides as a linear gain.
  amount_ = util::Smooth::glide(std::pow(10.0, values[amount_row] / 20.0), rows[amount_row].glide_seconds, spec.rate);
  decay_ = util::smooth(rows, values, decay, spec.rate);
  damping_ = util::smooth(rows, values, damping, spec.rate);
  spread_ = util::smooth(rows, values, spread, spec.rate);
  dc_pole_ = dc_pole_for(spec.rate);
  norm_ = 1.0 / std::sqrt(static_cast<double>(std::max<std::size_t>(n, 1)));
  first_period_ = resonators_.empty() ? 0.0 : resonators_.front().period;
  control();
}

void StringResonance::set(std::size_t param, double value) noexcept {
  switch (param) {
    case amount_row: amount_.target = std::pow(10.0, value / 20.0); break;
    case decay: decay_.target = value; break;
    case damping: damping_.target = value; break;
    case spread: spread_.target = value; break;
    default: break;
  }
}

void StringResonance::control() noexcept {
  decay_.advance(16);
  damping_.advance(16);
  spread_.advance(16);

  bool filters = false;
  bool gains = false;
  bool pans = false;
  if (fresh_) {
    filters = gains = pans = true;
    fresh_ = false;
  } else {
    const double dm = damping_.current;
    filters = dm != damping_key_ && (dm == damping_.target || std::abs(dm - damping_key_) > 1.9500000000000002);
    const double dc = decay_.current;
    // New filters force new gains, because the gain divides by loss_gain.
    gains = filters || (dc != decay_key_ && (std::abs(dc - decay_key_) > 0.00198 || dc == decay_.target));
    const double sp = spread_.current;
    pans = sp != spread_key_ && (sp == spread_.target || std::abs(sp - spread_key_) > 0.0001);
  }

  if (filters) {
    damping_key_ = damping_.current;
    const double c = std::cos(2.0 * std::numbers::pi * std::min(damping_.current, 0.45 * rate_) / rate_);
    for (Resonator& r : resonators_) {
      const double y = r.loss_target;
      const double a = 1.0 - c * y;
      // Makes the filter's squared response equal y at the damping frequency. The two roots
      // multiply to 1, so the smaller one is the stable pole.
      const double p = (a - std::sqrt(std::max(a * a - (1.0 - y) * (1.0 - y), 0.0))) / (1.0 - y);
      r.pole = static_cast<float>(p);
      r.loss_gain = (1.0 - p) / std::hypot(1.0 - p * r.cos_omega, p * r.sin_omega);
      const double phi = std::atan2(p * r.sin_omega, 1.0 - p * r.cos_omega);
      // The filter's own phase delay at the string's frequency is taken off the line, so the whole
      // loop still lasts one period and damping does not detune it.
      const double d = r.period - phi / r.omega;
      const double whole = std::floor(d);
      r.whole = vorn_base::to_usize(whole);
      r.fraction = static_cast<float>(d - whole);
    }
  }
  if (gains) {
    decay_key_ = decay_.current;
    for (Resonator& r : resonators_) {
      const double x = std::exp(-r.decay_constant / decay_.current);
      const double root = std::sqrt(x);
      // Gain times loss_gain gives x, the wanted loss per period at the fundamental. The filter
      // passes 0 Hz unreduced, so the cap at sqrt(x) keeps slow content from ringing more than
      // twice as long.
      double g = std::isnan(root) ? x / r.loss_gain : std::min(x / r.loss_gain, root);
      g = std::min(g, 0.99999);
      r.gain = static_cast<float>(g);
      // Offsets the summed energy of the repeats, which grows as 1 / (1 - g * g), so a long decay
      // does not raise the level. For g = 0.99 this is about 0.1425.
      r.excitation = static_cast<float>(std::sqrt(1.0 - g * g) / g);
    }
  }
  if (pans) {
    spread_key_ = spread_.current;
    for (Resonator& r : resonators_) {
      const double s = r.pan * spread_.current;
      // Equal power: the squares of left and right sum to norm_ squared at every position, which
      // needs s within -1 to 1.
      r.left = static_cast<float>(std::sqrt((1.0 - s) * 0.5) * norm_);
      r.right = static_cast<float>(std::sqrt((1.0 + s) * 0.5) * norm_);
    }
  }
}

void StringResonance::process(float& left, float& right) noexcept {
  if (util::control_due(countdown_)) control();
  amount_.advance(1);

  const double m = (static_cast<double>(left) + static_cast<double>(right)) * 0.5;
  double y = dc_pole_ * dc_output_ + (m - dc_input_);
  dc_input_ = m;
  if (std::abs(y) < 1e-30) y = 0.0;
  dc_output_ = y;
  const auto q = static_cast<float>(amount_.current * y);

  float out_l = 0.0f;
  float out_r = 0.0f;
  float* buffer = buffer_.data();
  for (Resonator& r : resonators_) {
    float* region = buffer + r.offset;
    const std::size_t mask = r.mask;
    const std::size_t p = r.whole;
    // The samples written p - 1, p, p + 1 and p + 2 frames before this one.
    const float a = region[(r.position - p + 1) & mask];
    const float b = region[(r.position - p) & mask];
    const float c = region[(r.position - p - 1) & mask];
    const float d = region[(r.position - p - 2) & mask];
    const float t = r.fraction;
    const float k1 = 0.5f * (c - a);
    const float k2 = 2.0f * c - 2.5f * b + a - 0.5f * d;
    const float k3 = 1.5f * (b - c) + 0.5f * (d - a);
    const float v = ((k3 * t + k2) * t + k1) * t + b;
    float s = v + r.pole * (r.state - v);
    if (std::abs(s) < 9.999999682655225e-21f) s = 0.0f;
    r.state = s;
    const float u = r.gain * s;
    // Only the delayed part u is sent out, so new input is first heard about one period later.
    region[r.position] = r.excitation * q + u;
    r.position = (r.position + 1) & mask;
    out_l += u * r.left;
    out_r += u * r.right;
  }
  left = out_l;
  right = out_r;
}

void StringResonance::reset() noexcept {
  // Positions may stay where they are, since a zeroed region reads the same from anywhere.
  // Smoothers and string coefficients are kept.
  std::fill(buffer_.begin(), buffer_.end(), 0.0f);
  for (Resonator& r : resonators_) r.state = 0.0f;
  dc_pole_ = dc_pole_for(rate_);
  dc_input_ = dc_output_ = 0.0;
  countdown_ = 0;
}

std::uint64_t StringResonance::tail_frames() const noexcept {
  // The first string has the longest period, because keys ascend.
  return vorn_base::to_u64(4.0 * decay_.target * rate_ + first_period_ + 1.0);
}

}  // namespace vorn_dsp::chain::string_resonance
