#include "dsp/chain/src/dynamics_compressor.h"

#include <algorithm>
#include <bit>
#include <cmath>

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

Compressor::Compressor(std::span<const double> values, KeySource key, std::uint8_t detector, double rate)
    : key_(key, rate, values[key_highpass], values[key_lowpass], values[key_decay], values[key_gain_db]),
      rate_(rate),
      threshold_db_(util::smooth(rows, values, threshold_db, rate)),
      ratio_(util::smooth(rows, values, ratio, rate)),
      knee_db_(util::smooth(rows, values, knee_db, rate)),
      attack_(util::smooth(rows, values, attack, rate)),
      release_(util::smooth(rows, values, release, rate)),
      makeup_db_(util::smooth(rows, values, makeup_db, rate)),
      range_db_(util::smooth(rows, values, range_db, rate)),
      attack_coefficient_(util::time_coefficient(values[attack], rate)),
      release_coefficient_(util::time_coefficient(values[release], rate)),
      rms_coefficient_(std::exp(-1.0 / (0.01 * rate))),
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

void Compressor::reset() noexcept {
  key_.reset();
  mean_square_ = 0.0;
  reduction_db_ = 0.0;
}

}  // namespace vorn_dsp::chain::dynamics
