/*
 * Derives a gain from a key signal and applies it to the stereo input. Each frame runs from key to
 * detector level, to decibels, through the knee curve and into a smoothed reduction, which joins
 * the makeup gain as one factor for both channels. Key filters and time coefficients are refreshed
 * every 16 frames, while the curve's parameters glide per frame.
 */
#include "dsp/chain/src/compressor.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace vorn_dsp::chain::dynamics {

namespace {

// Share of the remaining distance covered per frame: 0.02 s at 48000 Hz gives 1 - e^(-1/960),
// about 0.00104.
double glide(double seconds, double rate) { return 1.0 - std::exp(-1.0 / (seconds * rate)); }

// Share of the old value kept per frame; the 10 microsecond floor keeps a zero time from dividing
// by zero.
double time_coefficient(double seconds, double rate) { return std::exp(-1.0 / (std::max(seconds, 0.00001) * rate)); }

}  // namespace

// s is 1 / ratio - 1, so ratio 4 gives -0.75 and 8 dB over a hard knee yields -6 dB. With a 6 dB
// knee the quadratic gives -0.5625 dB at the threshold and meets the straight line at 3 dB over,
// where both give -2.25.
double knee_change(double over, double knee, double s) noexcept {
  if (2.0 * over <= -knee) return 0.0;
  if (knee > 0.0 && 2.0 * std::fabs(over) <= knee) {
    const double into = over + knee / 2.0;
    return s * into * into / (2.0 * knee);
  }
  return s * over;
}

Compressor::Compressor(std::span<const double> values, KeySource key, std::uint8_t detector, double rate)
    : key_(key, rate, values[7], values[8], values[9], values[10]),
      rate_(rate),
      threshold_db_(values[0], glide(0.02, rate)),
      ratio_(values[1], glide(0.02, rate)),
      knee_db_(values[2], glide(0.02, rate)),
      attack_(values[3], glide(0.02, rate)),
      release_(values[4], glide(0.02, rate)),
      makeup_db_(values[5], glide(0.02, rate)),
      range_db_(values[6], glide(0.02, rate)),
      attack_coefficient_(time_coefficient(values[3], rate)),
      release_coefficient_(time_coefficient(values[4], rate)),
      rms_coefficient_(std::exp(-1.0 / (0.01 * rate))),
      detector_(detector) {}

void Compressor::set(std::size_t index, double value) noexcept {
  switch (index) {
    case 0: threshold_db_.target = value; break;
    case 1: ratio_.target = value; break;
    case 2: knee_db_.target = value; break;
    case 3: attack_.target = value; break;
    case 4: release_.target = value; break;
    case 5: makeup_db_.target = value; break;
    case 6: range_db_.target = value; break;
    case 7: key_.key_highpass.target = value; break;
    case 8: key_.key_lowpass.target = value; break;
    case 9: key_.key_decay.target = value; break;
    case 10: key_.key_gain_db.target = value; break;
    default: break;
  }
}

void Compressor::update(std::span<const double> values) noexcept {
  for (std::size_t i = 0; i < values.size() && i < 11; ++i) set(i, values[i]);
}

void Compressor::control() noexcept {
  key_.control(rate_);
  // Read before the advance, so a glide that ends within this step still refreshes the
  // coefficients.
  const bool moving = attack_.moving() || release_.moving();
  attack_.advance(16);
  release_.advance(16);
  if (moving) {
    attack_coefficient_ = time_coefficient(attack_.current, rate_);
    release_coefficient_ = time_coefficient(release_.current, rate_);
  }
}

void Compressor::process(float& left, float& right, const KeyInputs& keys) noexcept {
  if (countdown_ == 0) {
    control();
    countdown_ = 16;
  }
  --countdown_;

  const vorn_base::Frame k = key_.signal({left, right}, keys);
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
    // A NaN on the right leaves the left's level standing.
    level = std::isnan(ar) ? al : std::max(al, ar);
  }
  if (std::bit_cast<std::uint64_t>(level) != last_level_) {
    last_level_ = std::bit_cast<std::uint64_t>(level);
    // The floor puts silence at -240 dB rather than minus infinity.
    last_level_db_ = 20.0 * std::log10(std::max(level, 1e-12));
  }
  const double level_db = last_level_db_;

  threshold_db_.advance(1);
  ratio_.advance(1);
  knee_db_.advance(1);
  const double change = knee_change(level_db - threshold_db_.current, knee_db_.current, 1.0 / ratio_.current - 1.0);

  range_db_.advance(1);
  const double floor = -range_db_.current;
  // The range caps the cut: a change of -12 dB with a range of 6 becomes -6. A NaN range means no
  // cap.
  const double target = std::isnan(floor) ? change : std::max(change, floor);

  // Reduction is negative, so a target below it means more cut and takes the attack time.
  const double coefficient = reduction_db_ > target ? attack_coefficient_ : release_coefficient_;
  double r = (reduction_db_ - target) * coefficient + target;
  // Release only approaches zero; snapping the last 1e-9 dB ends it, so the cached gain can stay
  // put.
  if (target == 0.0 && r > -1e-9) r = 0.0;
  reduction_db_ = r;

  makeup_db_.advance(1);
  const double total = makeup_db_.current + reduction_db_;
  if (std::bit_cast<std::uint64_t>(total) != last_gain_db_) {
    last_gain_db_ = std::bit_cast<std::uint64_t>(total);
    last_gain_ = std::pow(10.0, total / 20.0);
  }
  const float g = static_cast<float>(last_gain_);
  left *= g;
  right *= g;
}

// Glides, coefficients and the control countdown carry on; only signal history is cleared.
void Compressor::reset() noexcept {
  key_.reset();
  mean_square_ = 0.0;
  reduction_db_ = 0.0;
}

}  // namespace vorn_dsp::chain::dynamics
