/*
 * Adds a ringing body and early reflections to the dry input. set only moves smoother targets; a
 * control step advances them and, if one was moving, has coefficients derive resonators, pans and
 * taps anew, while the early level glides frame by frame in process. The history takes the raw
 * input and never the output, so only the resonators and the reflections' low-pass feed back on
 * themselves.
 */
#include "dsp/chain/src/soundboard.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>

#include "base/src/invariant.h"
#include "base/src/saturate.h"

namespace vorn_dsp::chain::soundboard {

namespace {

constexpr std::array<double, 16> base_hz{85, 108, 136, 171, 215, 271, 341, 430,
                                         541, 682, 859, 1082, 1363, 1717, 2163, 3400};
// Seconds at room 0, and what a room of 1 adds: the last tap goes from 9 ms to 55 ms, inside the
// 70 ms ring.
constexpr std::array<double, 6> tap_base{0.0015, 0.0029, 0.0043, 0.0057, 0.0072, 0.009};
constexpr std::array<double, 6> tap_slope{0.0055, 0.0101, 0.0167, 0.0233, 0.0338, 0.046};

}  // namespace

Soundboard::Soundboard(std::span<const double> values, const vorn_base::ProcessSpec& spec) : rate_(spec.rate) {
  VORN_INVARIANT(values.size() >= Count, "a soundboard is built from seven values");
  frames_ = vorn_base::to_usize(std::ceil(0.07 * spec.rate)) + 4;
  history_.assign(2 * frames_, 0.0f);
  for (std::size_t i = 0; i < Count; ++i) smooth_[i] = util::smooth(rows, values, i, spec.rate);
  pole_ = std::exp(-2.0 * std::numbers::pi * std::min(0.45 * spec.rate, 6000.0) / spec.rate);
  coefficients();
}

void Soundboard::set(std::size_t param, double value) noexcept {
  if (param < Count) smooth_[param].target = value;
}

void Soundboard::coefficients() noexcept {
  ++derivations_;
  const double body = std::pow(10.0, smooth_[Body].current / 20.0);
  // Size 0 gives 1.35 and size 1 gives 0.75, so the lowest resonator goes from about 115 Hz to 64
  // Hz.
  const double k = 1.35 * std::pow(5.0 / 9.0, smooth_[Size].current);
  const double decay = smooth_[Decay].current;
  const double tone = smooth_[Tone].current;
  const double width = smooth_[Width].current;
  for (std::size_t j = 0; j < 16; ++j) {
    Resonator& r = resonators_[j];
    const double f = std::min(base_hz[j] * k, 0.42 * rate_);
    const double t = decay / (1.0 + (f / 1000.0) * (f / 1000.0));
    // With this Q a resonance falls by exp(-6.91), about 60 dB, in t seconds, unless the clamp
    // steps in; t is half of decay at 1 kHz.
    const double q = std::clamp(std::numbers::pi * f * t / 6.91, 0.7, 200.0);
    const double w = 2.0 * std::numbers::pi * f / rate_;
    const double alpha = std::sin(w) / (2.0 * q);
    r.frequency = f;
    r.b0 = alpha / (1.0 + alpha);
    r.a1 = -2.0 * std::cos(w) / (1.0 + alpha);
    r.a2 = (1.0 - alpha) / (1.0 + alpha);
    const double g = body * std::pow(10.0, (static_cast<double>(j) / 15.0 - 0.5) * tone * 18.0 / 20.0);
    const double p = j % 2 == 0 ? 0.5 : -0.5;
    // Even resonators lean left, odd ones right: width 0 gives each side half of g, width 1 gives
    // one side all of it.
    const double n = width * p + 0.5;
    r.left = g * n;
    r.right = g * (1.0 - n);
  }
  const double room = smooth_[Room].current;
  for (std::size_t t = 0; t < 6; ++t) {
    // At least one frame, because process reads the taps before it writes the current frame; a
    // delay of 0 would fetch the oldest slot.
    const double v = std::max((tap_base[t] + tap_slope[t] * room) * rate_, 1.0);
    const double whole = std::floor(v);
    taps_[t].delay = vorn_base::to_usize(whole);
    taps_[t].fraction = v - whole;
  }
}

void Soundboard::control() noexcept {
  bool changed = false;
  for (const std::size_t i : {Body, Size, Decay, Tone, Room, Width}) {
    // Asked before the advance, so the step that lands on the target still derives its
    // coefficients.
    changed = changed || smooth_[i].moving();
    smooth_[i].advance(16);
  }
  if (changed) coefficients();
}

void Soundboard::process(float& left, float& right) noexcept {
  if (util::control_due(countdown_)) control();

  smooth_[Early].advance(1);
  const double db = smooth_[Early].current;
  if (!early_cached_ || std::bit_cast<std::uint64_t>(db) != std::bit_cast<std::uint64_t>(early_db_)) {
    early_cached_ = true;
    early_db_ = db;
    early_ = std::pow(10.0, db / 20.0);
  }

  const double xl = left;
  const double xr = right;
  const double m = (xl + xr) / 2.0;
  double body_l = 0.0;
  double body_r = 0.0;
  for (Resonator& r : resonators_) {
    const double y = r.b0 * (m - r.x2) - r.a1 * r.y1 - r.a2 * r.y2;
    r.x2 = r.x1;
    r.x1 = m;
    r.y2 = r.y1;
    r.y1 = y;
    // Both outputs are flushed together: zeroing one while the other rings on
    // feeds the resonator a little at every zero crossing and keeps it
    // ringing near 1e-23 forever.
    if (std::abs(y) < 1e-25 && std::abs(r.y2) < 1e-25) r.y1 = r.y2 = 0.0;
    body_l += r.left * y;
    body_r += r.right * y;
  }

  std::array<double, 6> l{};
  std::array<double, 6> rr{};
  for (std::size_t t = 0; t < 6; ++t) {
    const std::size_t d = taps_[t].delay;
    // frames_ is added first so that the unsigned index can't wrap below zero: write_ 0 and d 1
    // give the last slot.
    const std::size_t ia = (write_ + frames_ - d % frames_) % frames_;
    const std::size_t ib = (write_ + frames_ - (d + 1) % frames_) % frames_;
    const double f = taps_[t].fraction;
    const double al = history_[2 * ia], bl = history_[2 * ib];
    const double ar = history_[2 * ia + 1], br = history_[2 * ib + 1];
    l[t] = al + (bl - al) * f;
    rr[t] = ar + (br - ar) * f;
  }
  history_[2 * write_] = left;
  history_[2 * write_ + 1] = right;
  write_ = (write_ + 1) % frames_;

  const double width = smooth_[Width].current;
  // Taps 1, 3 and 5 cross over: width 0 keeps them in their own channel, width 1 mixes both
  // equally. c + s is 1, so a mono input sounds equally loud at any width.
  const double c = 1.0 - width / 2.0;
  const double s = width / 2.0;
  const double sum_l = 0.9 * l[0] + 0.75 * (c * l[1] + s * rr[1]) + 0.62 * l[2] + 0.5 * (c * l[3] + s * rr[3]) +
                       0.4 * l[4] + 0.3 * (c * l[5] + s * rr[5]);
  const double sum_r = 0.9 * rr[0] + 0.75 * (s * l[1] + c * rr[1]) + 0.62 * rr[2] + 0.5 * (s * l[3] + c * rr[3]) +
                       0.4 * rr[4] + 0.3 * (s * l[5] + c * rr[5]);
  z_left_ = sum_l + (z_left_ - sum_l) * pole_;
  if (std::abs(z_left_) < 1e-25) z_left_ = 0.0;
  z_right_ = sum_r + (z_right_ - sum_r) * pole_;
  if (std::abs(z_right_) < 1e-25) z_right_ = 0.0;

  left = static_cast<float>(xl + body_l + 0.35 * early_ * z_left_);
  right = static_cast<float>(xr + body_r + 0.35 * early_ * z_right_);
}

// write_ may stay where it is, since a zeroed ring reads alike from any position. Smoothers and
// coefficients keep their values.
void Soundboard::reset() noexcept {
  for (Resonator& r : resonators_) r.x1 = r.x2 = r.y1 = r.y2 = 0.0;
  z_left_ = z_right_ = 0.0;
  std::fill(history_.begin(), history_.end(), 0.0f);
  countdown_ = 0;
}

// Fixed at 1.67 s whatever the settings: 80160 frames at 48 kHz.
std::uint64_t Soundboard::tail_frames() const noexcept {
  return vorn_base::to_u64(std::floor(1.6700000000000002 * rate_));
}

}  // namespace vorn_dsp::chain::soundboard
