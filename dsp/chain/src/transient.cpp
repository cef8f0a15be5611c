/*
 * Compares three peak followers in decibels to tell onsets from decays, then applies one smoothed
 * gain to both channels. Only differences between followers steer the gain, so loud and quiet
 * material are treated alike above the -120 dB floor.
 */
#include "dsp/chain/src/transient.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace vorn_dsp::chain::transient {

namespace {

double one_pole(double seconds, double rate) { return 1.0 - std::exp(-1.0 / (seconds * rate)); }

double level_db(double v) { return 20.0 * std::log10(std::max(v, 1e-6)); }

void follow(double& v, double level, double rise, double fall) noexcept {
  v += (level - v) * (v < level ? rise : fall);
}

}  // namespace

Transient::Transient(std::span<const double> values, const vorn_base::ProcessSpec& spec)
    : last_gain_db_(std::bit_cast<double>(~std::uint64_t{0})),
      rate_(spec.rate),
      attack_db_(util::smooth(rows, values, attack_db, spec.rate)),
      sustain_db_(util::smooth(rows, values, sustain_db, spec.rate)),
      speed_(values[speed]),
      release_(values[release]),
      gain_coefficient_(one_pole(0.0005, spec.rate)) {
  derive();
}

// The followers differ only in these pairings: fast and hold share the quick rise, slow and hold
// share the release. Fast therefore leads slow on an onset and drops below hold afterwards.
void Transient::derive() noexcept {
  fast_coefficient_ = one_pole(0.0002, rate_);
  slow_rise_ = one_pole(speed_, rate_);
  fast_fall_ = slow_rise_;
  release_coefficient_ = one_pole(release_, rate_);
}

void Transient::set(std::size_t index, double value) noexcept {
  switch (index) {
    case attack_db: attack_db_.target = value; break;
    case sustain_db: sustain_db_.target = value; break;
    case speed:
      speed_ = value;
      derive();
      break;
    case release:
      release_ = value;
      derive();
      break;
    default: break;
  }
}

void Transient::process(float& left, float& right) noexcept {
  const float al = std::fabs(left);
  const float ar = std::fabs(right);
  const double level = std::isnan(ar) ? al : std::max(al, ar);

  follow(fast_, level, fast_coefficient_, fast_fall_);
  follow(slow_, level, slow_rise_, release_coefficient_);
  follow(hold_, level, fast_coefficient_, release_coefficient_);

  attack_db_.advance(1);
  sustain_db_.advance(1);

  double target = 0.0;
  if (fast_ > 1e-6) {
    const double lf = level_db(fast_);
    // A 6 dB lead over slow gives the full attack amount, and a 12 dB drop below hold the full
    // sustain amount. With fast and hold at -12 dB and slow at -15 dB, a is 0.5 and s is 0, so an
    // attack setting of 6 dB aims for 3 dB.
    const double a = std::clamp((lf - level_db(slow_)) / 6.0, 0.0, 1.0);
    const double s = std::clamp((level_db(hold_) - lf) / 12.0, 0.0, 1.0);
    target = attack_db_.current * a + sustain_db_.current * s;
  }
  gain_db_ += (target - gain_db_) * gain_coefficient_;

  if (std::bit_cast<std::uint64_t>(gain_db_) != std::bit_cast<std::uint64_t>(last_gain_db_)) {
    last_gain_db_ = gain_db_;
    last_gain_ = std::pow(10.0, gain_db_ / 20.0);
  }
  const float g = static_cast<float>(last_gain_);
  left *= g;
  right *= g;
}

// The cached gain needs no clearing, as process compares it with gain_db_ again.
void Transient::reset() noexcept {
  fast_ = 0.0;
  slow_ = 0.0;
  hold_ = 0.0;
  gain_db_ = 0.0;
}

}  // namespace vorn_dsp::chain::transient
