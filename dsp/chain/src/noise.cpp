/*
 * Sums up to four noise sources per frame and adds them to the signal, scaled by one gate factor.
 * The constructor fixes the poles, measures the rumble and gives each random source its own
 * stream, so silencing one does not change another's sequence. While running, a control step moves
 * the smoothers and calls derive when a tone or hum row is gliding; then the gate follows the
 * input level and the sources are mixed in.
 */
#include "dsp/chain/src/noise.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "base/src/saturate.h"

namespace vorn_dsp::chain::noise {

namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// Coefficient for y = x + (y - x) * pole: the nearer to 1, the slower the filter. 18 Hz at 48000
// gives about 0.9976.
double pole(double hz, double rate) { return std::exp(-two_pi * std::min(0.49 * rate, hz) / rate); }

}  // namespace

// Each term has variance 1/3, four sum to 4/3, and the square root of 3/4 brings that back to 1.
// The result stays within about 3.46 either way.
double normal(util::Pcg32& g) noexcept {
  double sum = 0.0;
  for (int i = 0; i < 4; ++i) sum += 2.0 * g.uniform() - 1.0;
  return 0.8660254037844386 * sum;
}

// Calls pow only when the level changes; the initial key lies far below every level in the table,
// so the first call computes.
double NoiseFloor::DbCache::of(double db) noexcept {
  if (db != key) {
    key = db;
    gain = std::pow(10.0, db / 20.0);
  }
  return gain;
}

NoiseFloor::NoiseFloor(std::span<const double> values, std::uint64_t seed, const vorn_base::ProcessSpec& spec)
    : rate_(spec.rate),
      hold_(vorn_base::to_u64(2.0 * spec.rate)),
      quiet_frames_(std::numeric_limits<std::uint64_t>::max()),
      gate_attack_(util::Smooth::coefficient_for(0.03, spec.rate)),
      gate_release_(1.0 - std::exp(-4.6 / (1.5 * spec.rate))) {
  rumble_pole_ = pole(18.0, spec.rate);
  highpass_pole_ = pole(6.0, spec.rate);
  crackle_pole_ = pole(7000.0, spec.rate);

  // The rumble's level is measured once so that rumble_db is its RMS level.
  {
    util::Pcg32 g = util::Pcg32::stream(seed, 9);
    double a = 0.0, b = 0.0, c = 0.0, sum = 0.0;
    const std::uint64_t measured = vorn_base::to_u64(0.5 * spec.rate);
    // The first 4096 frames let the filters settle and are not summed. The recurrence has to match
    // the rumble part of process, or the norm no longer fits.
    for (std::uint64_t i = 0; i < measured + 4096; ++i) {
      const double n = normal(g);
      a = n + (a - n) * rumble_pole_;
      b = a + (b - a) * rumble_pole_;
      c = b + (c - b) * highpass_pole_;
      if (i >= 4096) sum += (b - c) * (b - c);
    }
    rumble_norm_ = 1.0 / std::sqrt(sum / static_cast<double>(measured));
  }

  hiss_left_ = util::Pcg32::stream(seed, 0xb);
  hiss_right_ = util::Pcg32::stream(seed, 0xc);
  rumble_gen_ = util::Pcg32::stream(seed, 0xd);
  crackle_gen_ = util::Pcg32::stream(seed, 0xe);
  for (std::size_t i = 0; i < param_count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  crackle_decay_ = std::exp(-1.0 / (0.00025 * spec.rate));
  derive();
}

void NoiseFloor::derive() noexcept {
  hiss_pole_ = pole(std::max(smooth_[hiss_tone].current, 0.01), rate_);
  // Makes up for the variance the low-pass removes, so the hiss level holds when the tone changes:
  // 8000 Hz at 48000 gives a pole of about 0.35 and a factor of 1.44. The 0.01 Hz floor keeps the
  // pole below 1 and the divisor above zero.
  hiss_norm_ = std::sqrt((1.0 + hiss_pole_) / (1.0 - hiss_pole_));
  const double e = smooth_[hum_harmonics].current;
  const double f = smooth_[hum_hz].current;
  harmonics_[0] = 1.0;
  double power = 1.0;
  for (int k = 2; k <= 7; ++k) {
    double h = 0.0;
    // Partials from 0.45 of the rate upwards stay zero and add no power. With e = 0.3 the second
    // gets 0.21 and the third 0.09.
    if (static_cast<double>(k) * f < 0.45 * rate_) h = std::pow(e, k - 1) * (k % 2 == 0 ? 0.7 : 1.0);
    harmonics_[static_cast<std::size_t>(k - 1)] = h;
    power += h * h;
  }
  hum_norm_ = 1.0 / std::sqrt(0.5 * power);
}

void NoiseFloor::set(std::size_t index, double value) noexcept {
  if (index < param_count) smooth_[index].target = value;
}

void NoiseFloor::control() noexcept {
  // Asked before advancing, so the step that ends a glide still reaches derive.
  const bool moving = smooth_[hiss_tone].moving() || smooth_[hum_harmonics].moving() || smooth_[hum_hz].moving();
  for (auto& p : smooth_) p.advance(16);
  if (moving) derive();
}

void NoiseFloor::process(float& left, float& right) noexcept {
  if (util::control_due(countdown_)) control();

  const float al = std::fabs(left);
  const float ar = std::fabs(right);
  const float level = std::isnan(al) ? ar : (std::isnan(ar) ? al : std::max(al, ar));
  if (level > 6.3e-5f) {
    quiet_frames_ = 0;
    gate_ += (1.0 - gate_) * gate_attack_;
  } else {
    // The count stops at the maximum, which also stands for no signal so far; wrapping to zero
    // would open the gate.
    if (quiet_frames_ != std::numeric_limits<std::uint64_t>::max()) ++quiet_frames_;
    if (quiet_frames_ <= hold_) {
      gate_ += (1.0 - gate_) * gate_attack_;
    } else {
      gate_ += (0.0 - gate_) * gate_release_;
      // Ends the exponential fall at a true zero, which the early return below needs when follow
      // is 1.
      if (gate_ < 0.001) gate_ = 0.0;
    }
  }

  const double f = smooth_[follow].current;
  const double m = f * gate_ + (1.0 - f);
  const double phase_step = smooth_[hum_hz].current / rate_;
  // A shut gate skips the sources but keeps the hum phase turning.
  if (m <= 0.0) {
    hum_phase_ += phase_step;
    hum_phase_ -= std::floor(hum_phase_);
    return;
  }

  double add_l = 0.0;
  double add_r = 0.0;
  if (smooth_[hiss_db].current > -119.9) {
    const double g = hiss_cache_.of(smooth_[hiss_db].current) * hiss_norm_;
    const double nl = normal(hiss_left_);
    hiss_state_[0] = nl + (hiss_state_[0] - nl) * hiss_pole_;
    const double nr = normal(hiss_right_);
    hiss_state_[1] = nr + (hiss_state_[1] - nr) * hiss_pole_;
    add_l += g * hiss_state_[0];
    add_r += g * hiss_state_[1];
  }
  if (smooth_[hum_db].current > -119.9) {
    double w = 0.0;
    for (std::size_t k = 0; k < harmonics_.size(); ++k) {
      if (harmonics_[k] != 0.0) w += harmonics_[k] * std::sin(two_pi * static_cast<double>(k + 1) * hum_phase_);
    }
    const double hum = w * hum_norm_ * hum_cache_.of(smooth_[hum_db].current);
    add_l += hum;
    add_r += hum;
  }
  hum_phase_ += phase_step;
  hum_phase_ -= std::floor(hum_phase_);
  if (smooth_[rumble_db].current > -119.9) {
    const double n = normal(rumble_gen_);
    rumble_a_ = n + (rumble_a_ - n) * rumble_pole_;
    rumble_b_ = rumble_a_ + (rumble_b_ - rumble_a_) * rumble_pole_;
    rumble_c_ = rumble_b_ + (rumble_c_ - rumble_b_) * highpass_pole_;
    const double r = (rumble_b_ - rumble_c_) * rumble_norm_ * rumble_cache_.of(smooth_[rumble_db].current);
    add_l += r;
    add_r += 0.8 * r;
  }
  const double rate_of_clicks = smooth_[crackle].current;
  if (rate_of_clicks > 0.0) {
    const double u0 = crackle_gen_.uniform();
    // The chance of a click in one frame: 60 per second at 48000 gives 0.00125.
    if (rate_of_clicks / rate_ > u0) {
      const double u1 = crackle_gen_.uniform();
      const double u2 = crackle_gen_.uniform();
      const double u3 = crackle_gen_.uniform();
      const double u4 = crackle_gen_.uniform();
      // The floor on u1 keeps the logarithm finite, and the cap limits a click to 1.
      const double amplitude = std::min(-0.35 * std::log(std::max(u1, 1e-9)), 1.0);
      crackle_pan_ = {std::sqrt(1.0 - u2), std::sqrt(u2)};
      crackle_value_ = u3 < 0.5 ? amplitude : -amplitude;
      crackle_decay_ = std::exp(-1.0 / (rate_ * (0.0001 + 0.0006 * u4)));
    }
    if (crackle_value_ != 0.0) {
      const double g = crackle_cache_.of(smooth_[crackle_db].current) * crackle_value_;
      const double cl = g * crackle_pan_[0] * 1.41;
      const double cr = g * crackle_pan_[1] * 1.41;
      crackle_state_[0] = cl + (crackle_state_[0] - cl) * crackle_pole_;
      crackle_state_[1] = cr + (crackle_state_[1] - cr) * crackle_pole_;
      add_l += crackle_state_[0];
      add_r += crackle_state_[1];
      crackle_value_ *= crackle_decay_;
      if (std::fabs(crackle_value_) < 1e-6) crackle_value_ = 0.0;
    }
  }
  left = static_cast<float>(static_cast<double>(left) + m * add_l);
  right = static_cast<float>(static_cast<double>(right) + m * add_r);
}

std::uint64_t NoiseFloor::tail_frames() const noexcept {
  if (smooth_[follow].current < 1.0) return std::numeric_limits<std::uint64_t>::max();
  // The gate takes about 2.25 s to fall from 1 to 0.001, so 2.4 s after the hold covers it.
  return vorn_base::to_u64(rate_ * 1.5 * 1.6) + hold_;
}

}  // namespace vorn_dsp::chain::noise
