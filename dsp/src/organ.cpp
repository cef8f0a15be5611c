/*
 * Models the organ's tone source, key contacts and cabinets. The wheels are unit phasors: create
 * sets their angles and per-frame rotations, advance turns them by one frame, and refresh turns
 * the phasors into the values and leakage sums that readers see. Contact gates are pure functions
 * of time and hold no state. Destinations keeps one cabinet per output and remembers the current
 * speed and chorus, so a cabinet activated later starts with the same settings as those already
 * running.
 */
#include "dsp/src/organ.h"

#include <cmath>
#include <numbers>
#include <utility>

#include "base/src/seed.h"

namespace vorn_dsp::organ {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// NaN fails both comparisons.
constexpr bool within(float v, float lo, float hi) noexcept { return v >= lo && v <= hi; }

constexpr float clamp01(float v) noexcept { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

}  // namespace

// Twelve steps double the frequency: wheel 12 turns at twice lowest_wheel_hz, wheel 24 at four
// times.
double wheel_hz(std::size_t i) noexcept {
  return std::exp2(static_cast<double>(i) / 12.0) * lowest_wheel_hz;
}

Wheels Wheels::create(double rate) noexcept {
  Wheels w;
  // The seed is fixed, so the starting phases are scattered over the wheels but the same on each
  // run.
  std::uint32_t s = phase_seed;
  for (std::size_t i = 0; i < wheel_count; ++i) {
    const double omega = wheel_hz(i) * two_pi / rate;
    w.rotation_cos_[i] = std::cos(omega);
    w.rotation_sin_[i] = std::sin(omega);
    s = vorn_base::xorshift32(s);
    const double phi = static_cast<double>(s) / 4294967295.0 * two_pi;
    w.phasor_re_[i] = std::cos(phi);
    w.phasor_im_[i] = std::sin(phi);
  }
  // Makes value and leak readable before the first advance.
  w.refresh();
  return w;
}

void Wheels::advance() noexcept {
  for (std::size_t i = 0; i < wheel_count; ++i) {
    const double re = phasor_re_[i];
    const double im = phasor_im_[i];
    const double c = rotation_cos_[i];
    const double s = rotation_sin_[i];
    phasor_re_[i] = re * c - im * s;
    phasor_im_[i] = re * s + im * c;
  }
  // Rounding slowly changes the length of a phasor, and with it the wheel's loudness. Dividing by
  // the length at intervals brings it back to 1 without moving the phase.
  if (++frames_since_normalise_ == normalise_period) {
    frames_since_normalise_ = 0;
    for (std::size_t i = 0; i < wheel_count; ++i) {
      const double length = std::hypot(phasor_re_[i], phasor_im_[i]);
      phasor_re_[i] /= length;
      phasor_im_[i] /= length;
    }
  }
  refresh();
}

void Wheels::refresh() noexcept {
  float* p = padded_value_.data();
  for (std::size_t i = 0; i < wheel_count; ++i) p[i + 1] = static_cast<float>(phasor_im_[i]);
  const float* v = p + 1;
  // Lower neighbour, upper neighbour, then the partner, summed from 0; the
  // zero padding stands in for the missing neighbours of wheels 0 and 90 and
  // adding it changes no bit of the sum.
  for (std::size_t i = 0; i < wheel_count; ++i) leak_[i] = (0.0f + p[i]) + p[i + 2];
  for (std::size_t i = 0; i + partner_distance < wheel_count; ++i) leak_[i] += v[i + partner_distance];
  for (std::size_t i = partner_distance; i < wheel_count; ++i) leak_[i] += v[i - partner_distance];
}

bool Contacts::valid() const noexcept {
  for (std::size_t i = 0; i < contact_count; ++i) {
    if (!within(press_delay[i], 0.0f, 1.0f) || !within(bounce_after[i], 0.0f, 1.0f) ||
        !within(release_delay[i], 0.0f, 1.0f)) {
      return false;
    }
  }
  // gate divides by ramp, so zero must be refused; a NaN ramp fails the first comparison too.
  return within(bounce, 0.0f, 1.0f) && ramp > 0.0f && ramp <= 0.1f;
}

// Product of three ramps: closing, a bounce gap and opening. With press_delay 0.002, bounce_after
// 0.003, bounce 0.004 and ramp 0.001, the gate is 0 at t = 0.007, inside the gap, and 0.5 at t =
// 0.0095, halfway through closing again. Contacts outside the mask stay at 1.
float Contacts::gate(std::size_t i, float t, float u) const noexcept {
  if (i >= contact_count || (mask >> i & 1u) == 0) return 1.0f;
  const float closed = t - press_delay[i];
  const float bounced = closed - bounce_after[i];
  const float close = clamp01(closed / ramp);
  const float bounce_factor = 1.0f - clamp01(bounced / ramp) + clamp01((bounced - bounce) / ramp);
  const float open = 1.0f - clamp01((u - release_delay[i]) / ramp);
  return close * bounce_factor * open;
}

Result<Destinations> Destinations::with_profile(std::size_t count, const organ_cabinet::Profile& profile,
                                                double rate) {
  if (count == 0) return std::unexpected(Error::InvalidParameter);
  Destinations d;
  d.destinations_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto cabinet = organ_cabinet::Cabinet::prepare_profile(profile, rate);
    if (!cabinet) return std::unexpected(cabinet.error());
    d.destinations_.push_back(Destination{std::move(*cabinet), false});
  }
  d.profile_ = profile;
  d.speed_ = profile.default_speed;
  d.chorus_ = profile.default_chorus;
  return d;
}

// Inactive cabinets are skipped, since activate hands them the stored value.
Result<> Destinations::speed(std::uint32_t speed) noexcept {
  speed_ = speed;
  for (Destination& d : destinations_) {
    if (!d.active) continue;
    if (!d.cabinet.started()) return std::unexpected(Error::NotPrepared);
    d.cabinet.retarget_speed(speed);
  }
  return {};
}

Result<> Destinations::chorus(std::uint32_t chorus) noexcept {
  chorus_ = chorus;
  for (Destination& d : destinations_) {
    if (!d.active) continue;
    if (!d.cabinet.started()) return std::unexpected(Error::NotPrepared);
    d.cabinet.retarget_chorus(chorus);
  }
  return {};
}

Result<> Destinations::activate(std::size_t index, std::uint64_t frame) noexcept {
  if (index >= destinations_.size()) return std::unexpected(Error::InvalidParameter);
  Destination& d = destinations_[index];
  if (d.active) return {};
  auto started = d.cabinet.activate(frame, speed_, chorus_);
  if (!started) return started;
  // Set only after the cabinet has started, so a failed activation can be tried again.
  d.active = true;
  return {};
}

}  // namespace vorn_dsp::organ
