/*
 * Produces organ tone-wheel samples, shapes each key's contacts and click, and runs a set of
 * cabinets. Wheels turns one phasor per wheel each frame, and its refresh publishes the values
 * together with their leakage sums. Bank prepares click noise once, and State::click resamples and
 * filters the burst it is given. Destinations remembers the latest speed and chorus, so a cabinet
 * activated later starts with them.
 */
#include "dsp/voices/src/organ/organ.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "base/src/saturate.h"
#include "base/src/seed.h"

namespace vorn_dsp::organ {
namespace {

constexpr double two_pi = 2.0 * std::numbers::pi;

// NaN fails both comparisons.
constexpr bool within(float v, float lo, float hi) noexcept { return v >= lo && v <= hi; }

constexpr float clamp01(float v) noexcept { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

}  // namespace

// Twelve wheels span an octave: wheel 12 turns at twice the lowest frequency and wheel 24 at four
// times.
double wheel_hz(std::size_t i) noexcept {
  return std::exp2(static_cast<double>(i) / 12.0) * lowest_wheel_hz;
}

Wheels Wheels::create(const vorn_base::ProcessSpec& spec) noexcept {
  const double rate = spec.rate;
  Wheels w;
  std::uint32_t s = phase_seed;
  for (std::size_t i = 0; i < wheel_count; ++i) {
    const double omega = wheel_hz(i) * two_pi / rate;
    w.rotation_cos_[i] = std::cos(omega);
    w.rotation_sin_[i] = std::sin(omega);
    s = vorn_base::xorshift32(s);
    // The divisor is the largest 32-bit value, so phi stays within one full turn. Every bank
    // starts from the same seed, which makes the starting phases repeatable.
    const double phi = static_cast<double>(s) / 4294967295.0 * two_pi;
    w.phasor_re_[i] = std::cos(phi);
    w.phasor_im_[i] = std::sin(phi);
  }
  // Fills the published values and leakage so they can be read before the first advance.
  w.refresh();
  return w;
}

void Wheels::advance() noexcept {
  for (std::size_t i = 0; i < wheel_count; ++i) {
    // Both old parts are copied first because each new part needs both.
    const double re = phasor_re_[i];
    const double im = phasor_im_[i];
    const double c = rotation_cos_[i];
    const double s = rotation_sin_[i];
    phasor_re_[i] = re * c - im * s;
    phasor_im_[i] = re * s + im * c;
  }
  // Rounding slowly changes a phasor's length, and with it the wheel's level. Dividing by the
  // length restores 1 and keeps the angle.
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
  // Wheel i sits at p[i + 1], so below p[i] is its lower neighbour and p[i + 2] its upper one.
  for (std::size_t i = 0; i < wheel_count; ++i) p[i + 1] = static_cast<float>(phasor_im_[i]);
  const float* v = p + 1;
  // Lower neighbour, upper neighbour, then the partner, summed from 0; the
  // zero padding stands in for the missing neighbours of wheels 0 and 90 and
  // adding it changes no bit of the sum.
  for (std::size_t i = 0; i < wheel_count; ++i) leak_[i] = (0.0f + p[i]) + p[i + 2];
  // The bounds of these two loops keep the partner index inside the wheels, so a side without a
  // partner adds nothing.
  for (std::size_t i = 0; i + partner_distance < wheel_count; ++i) leak_[i] += v[i + partner_distance];
  for (std::size_t i = partner_distance; i < wheel_count; ++i) leak_[i] += v[i - partner_distance];
}

bool VoiceProfile::valid(std::uint32_t source_mask) const noexcept {
  const auto has_source = [source_mask](std::uint32_t source) {
    // The range test comes first so that an oversized source never becomes a shift count. A mask
    // of binary 101 admits sources 0 and 2.
    return source <= max_source && (source_mask >> source & 1u) != 0;
  };
  if (shared_since && !std::isfinite(*shared_since)) return false;
  if (leakage && !within(*leakage, 0.0f, 1.0f)) return false;
  if (percussion) {
    if (!has_source(percussion->source)) return false;
    // The negated comparison also rejects NaN; isfinite then catches infinity.
    if (!(percussion->stop >= 0.0) || !std::isfinite(percussion->stop)) return false;
  }
  if (!click) return true;
  const Click& c = *click;
  if (!has_source(c.source)) return false;
  // Percussion and click may not share a source.
  if (percussion && percussion->source == c.source) return false;
  if (!(c.burst.seconds > 0.0 && c.burst.seconds <= 1.0)) return false;
  const double fade = c.burst.fade.value;
  if (!std::isfinite(fade)) return false;
  // A Power fade may be 0, while other kinds must be above it.
  if (c.burst.fade.kind == blocks::Fade::Kind::Power ? !(fade >= 0.0) : !(fade > 0.0)) return false;
  return c.cutoff >= 0.0 && std::isfinite(c.cutoff) && c.q > 0.0 && std::isfinite(c.q) && std::isfinite(c.gain);
}

Result<Bank> Bank::with_burst(const std::optional<blocks::NoiseBurst>& burst, const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  // NaN would slip past both range comparisons, hence the separate isfinite test.
  if (!std::isfinite(rate) || rate < 8000.0 || rate > 384000.0) return std::unexpected(Error::InvalidSampleRate);
  Bank bank;
  if (!burst) return bank;
  if (burst->random.kind != blocks::Random::Kind::Seed) return std::unexpected(Error::InvalidParameter);
  auto samples = burst->prepare({}, spec);
  if (!samples) return std::unexpected(samples.error());
  bank.burst_ = *burst;
  bank.samples_ = std::move(*samples);
  return bank;
}

Result<State> State::create(const VoiceProfile& profile, const std::optional<Contacts>& contacts,
                            const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  State s;
  s.profile = profile;
  s.contacts = contacts;
  if (profile.click) {
    const auto c = biquad::Coefficients::make(biquad::FilterType::Highpass, rate, profile.click->cutoff,
                                              profile.click->q, 0.0);
    if (!c) return std::unexpected(c.error());
    s.click_filter = biquad::Biquad{*c};
  }
  return s;
}

float State::click(std::span<const float> burst, std::uint64_t frame, bool sounding, double onset_fraction,
                   float cents) noexcept {
  // The pitch ratio is refreshed on frames divisible by 128 and on the first call, so a change in
  // cents can wait up to 127 frames. 1200 cents gives a step of 2.
  if (frame % 128 == 0 || !click_started) click_step = std::exp2(static_cast<double>(cents) / 1200.0);
  if (!click_started) {
    // At step 1, an onset fraction of 0.25 starts at position 0.75, -0.5 starts at 0.5, and 1.5
    // starts at -0.5.
    click_position = onset_fraction > 0.0 ? (1.0 - onset_fraction) * click_step : -onset_fraction * click_step;
    click_started = true;
  }

  float x = 0.0f;
  const std::size_t n = burst.size();
  // An onset fraction above 1 starts before the burst; an empty burst is
  // never read.
  if (sounding && n > 0 && click_position < static_cast<double>(n)) {
    // A negative position keeps i at 0 and makes f negative, which extends the first segment
    // backwards: samples 0.2 and 0.4 at -0.5 read 0.1.
    const std::size_t i = click_position > 0.0 ? vorn_base::to_usize(click_position) : 0;
    const double f = click_position - static_cast<double>(i);
    const double a = burst[i];
    // Off the last sample the line through the last two carries on.
    const double read = i > 0 && i == n - 1 ? a + f * (a - static_cast<double>(burst[i - 1]))
                                            : (1.0 - f) * a + f * static_cast<double>(burst[std::min(i + 1, n - 1)]);
    x = static_cast<float>(read);
  }
  // The position moves on even when not sounding, so silence skips part of the burst instead of
  // pausing it.
  click_position += click_step;

  if (!profile.click || !click_filter) return 0.0f;
  // The filter still runs on zeros after the burst ends, letting its tail ring out.
  return static_cast<float>(click_filter->process(x)) * profile.click->gain;
}

bool Contacts::valid() const noexcept {
  for (std::size_t i = 0; i < contact_count; ++i) {
    if (!within(press_delay[i], 0.0f, 1.0f) || !within(bounce_after[i], 0.0f, 1.0f) ||
        !within(release_delay[i], 0.0f, 1.0f)) {
      return false;
    }
  }
  // gate divides by ramp, so it must be above 0.
  return within(bounce, 0.0f, 1.0f) && ramp > 0.0f && ramp <= 0.1f;
}

float Contacts::gate(std::size_t i, float t, float u) const noexcept {
  bool closed = false;
  return gate(i, t, u, closed);
}

float Contacts::gate(std::size_t i, float t, float u, bool& closed_for_good) const noexcept {
  closed_for_good = false;
  // Contacts outside the mask pass at full gain but never report being closed for good.
  if (i >= contact_count || (mask >> i & 1u) == 0) return 1.0f;
  const float closed = t - press_delay[i];
  const float bounced = closed - bounce_after[i];
  const float close = clamp01(closed / ramp);
  const float lift = clamp01(bounced / ramp);
  const float land = clamp01((bounced - bounce) / ramp);
  const float bounce_factor = 1.0f - lift + land;
  const float open = 1.0f - clamp01((u - release_delay[i]) / ramp);
  // Covers the press side only; a release can still lower the gain afterwards.
  closed_for_good = close == 1.0f && lift == 1.0f && land == 1.0f;
  return close * bounce_factor * open;
}

Result<Destinations> Destinations::with_profile(std::size_t count, const organ_cabinet::Profile& profile,
                                                const vorn_base::ProcessSpec& spec) {
  if (count == 0) return std::unexpected(Error::InvalidParameter);
  Destinations d;
  d.destinations_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto cabinet = organ_cabinet::Cabinet::prepare_profile(profile, spec);
    // One failed cabinet abandons the whole set.
    if (!cabinet) return std::unexpected(cabinet.error());
    d.destinations_.push_back(Destination{std::move(*cabinet), false});
  }
  d.profile_ = profile;
  d.speed_ = profile.default_speed;
  d.chorus_ = profile.default_chorus;
  return d;
}

Result<> Destinations::speed(std::uint32_t speed) noexcept {
  // Stored before the loop, so inactive cabinets receive it on activation. On an error the new
  // value stays stored.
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
    // Inactive cabinets are skipped here and take the stored chorus when activated.
    if (!d.active) continue;
    if (!d.cabinet.started()) return std::unexpected(Error::NotPrepared);
    d.cabinet.retarget_chorus(chorus);
  }
  return {};
}

Result<> Destinations::activate(std::size_t index, std::uint64_t frame) noexcept {
  if (index >= destinations_.size()) return std::unexpected(Error::InvalidParameter);
  Destination& d = destinations_[index];
  // Activating again succeeds without restarting the cabinet, and the new frame is ignored.
  if (d.active) return {};
  auto started = d.cabinet.activate(frame, speed_, chorus_);
  if (!started) return started;
  // Set only after a successful start, so a failed activation can be tried again.
  d.active = true;
  return {};
}

}  // namespace vorn_dsp::organ
