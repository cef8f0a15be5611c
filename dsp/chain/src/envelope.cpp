/*
 * Follows the louder side's level and lets it sweep the cutoff of a two-channel state-variable
 * filter. The follower runs on every frame, while target_hz() and warp() are evaluated once in 16
 * frames and the warped gain g_ is ramped between them. Both sides share the envelope and
 * coefficients, but keep their own pair of integrators in state_.
 */
#include "dsp/chain/src/envelope.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/src/saturate.h"

namespace vorn_dsp::chain::envelope {

namespace {

// Share of the remaining distance covered per frame: 10 ms at 48 kHz gives 1 - exp(-1/480), about
// 0.0021, so 63% of a step is covered in 480 frames.
double one_pole(double seconds, double rate) { return 1.0 - std::exp(-1.0 / (rate * seconds)); }

}  // namespace

EnvelopeFilter::EnvelopeFilter(std::span<const double> values, std::uint8_t shape, const vorn_base::ProcessSpec& spec)
    : rate_(spec.rate),
      frequency_(util::smooth(rows, values, frequency, spec.rate)),
      range_(util::smooth(rows, values, range, spec.rate)),
      q_(util::smooth(rows, values, q, spec.rate)),
      sensitivity_(std::pow(10.0, values[sensitivity_db] / 20.0)),
      sensitivity_db_(values[sensitivity_db]),
      attack_(values[attack]),
      release_(values[release]),
      shape_(shape) {
  // The envelope is still zero here, so g_ starts at the resting cutoff and the first ramp has no
  // jump.
  derive_follower();
  cutoff_hz_ = target_hz();
  g_ = warp(cutoff_hz_);
}

void EnvelopeFilter::derive_follower() noexcept {
  attack_coefficient_ = one_pole(attack_, rate_);
  release_coefficient_ = one_pole(release_, rate_);
}

double EnvelopeFilter::target_hz() const noexcept {
  // The sweep is in octaves: envelope 0.25 with sensitivity 2 and range 2 gives 1, so 400 Hz
  // becomes 800 Hz. The upper clamp keeps warp() below the tangent's pole at half the rate.
  const double sweep = std::min(envelope_ * sensitivity_, 1.0) * range_.current;
  return std::clamp(frequency_.current * std::exp2(sweep), 20.0, 0.45 * rate_);
}

double EnvelopeFilter::warp(double hz) const noexcept { return std::tan(std::numbers::pi * hz / rate_); }

void EnvelopeFilter::set(std::size_t index, double value) noexcept {
  switch (index) {
    case frequency: frequency_.target = value; break;
    case range: range_.target = value; break;
    case sensitivity_db:
      sensitivity_db_ = value;
      sensitivity_ = std::pow(10.0, value / 20.0);
      break;
    case attack:
      attack_ = value;
      derive_follower();
      break;
    case release:
      release_ = value;
      derive_follower();
      break;
    case q: q_.target = value; break;
    default: break;
  }
}

void EnvelopeFilter::process(float& left, float& right) noexcept {
  const float al = std::fabs(left);
  const float ar = std::fabs(right);
  double level;
  // A NaN on one side would spoil the envelope for both, so the other side's level is used alone.
  if (std::isnan(al)) {
    level = ar;
  } else if (std::isnan(ar)) {
    level = al;
  } else {
    level = std::max(al, ar);
  }
  if (level > envelope_) {
    envelope_ += (level - envelope_) * attack_coefficient_;
  } else {
    envelope_ += (level - envelope_) * release_coefficient_;
  }

  if (countdown_ > 0) {
    --countdown_;
  } else {
    frequency_.advance(16);
    range_.advance(16);
    q_.advance(16);
    cutoff_hz_ = target_hz();
    g_step_ = (warp(cutoff_hz_) - g_) * 0.0625;
    // This frame takes the first of the 16 steps, so 15 more follow before the next update.
    countdown_ = 15;
  }
  g_ += g_step_;

  const double k = 1.0 / q_.current;
  const util::SvfCoefficients a = util::svf_coefficients(g_, k);
  float* io[2] = {&left, &right};
  for (std::size_t c = 0; c < 2; ++c) {
    const util::SvfOutput y = util::svf_step(a, state_[2 * c], state_[2 * c + 1], *io[c]);
    *io[c] = static_cast<float>(shape_ == shape_bandpass ? k * y.band : y.low);
  }
}

void EnvelopeFilter::reset() noexcept {
  // Parameter glides keep their positions; only the signal memory and the sweep start over.
  state_.fill(0.0);
  envelope_ = 0.0;
  cutoff_hz_ = std::clamp(frequency_.current, 20.0, 0.45 * rate_);
  g_ = warp(cutoff_hz_);
  g_step_ = 0.0;
  countdown_ = 0;
}

bool EnvelopeFilter::rests() const noexcept {
  for (const double s : state_) {
    // Written as a negated comparison so that a NaN state counts as not at rest.
    if (!(std::fabs(s) < 1e-60)) return false;
  }
  return true;
}

std::uint64_t EnvelopeFilter::tail_frames() const noexcept { return vorn_base::to_u64(rate_); }

}  // namespace vorn_dsp::chain::envelope
