/*
 * Checks the settings of level curves, fades and noise bursts, evaluates the curves and renders
 * the bursts. PreparedBurst::create leads the burst path: it checks the rate, then
 * NoiseBurst::prepare checks the fields, sizes the buffer and fills it. Refused settings come back
 * as an error in the Result. Stages::level_at does no such checking and relies on a curve that
 * valid has accepted.
 */
#include "dsp/voices/src/blocks.h"

#include <cmath>

#include "base/src/saturate.h"

namespace vorn_dsp::blocks {

bool FilterSpec::finite() const noexcept {
  return std::isfinite(frequency) && std::isfinite(q) && std::isfinite(gain);
}

Result<biquad::Biquad> make_filter(biquad::FilterType type, const vorn_base::ProcessSpec& process,
                                   const FilterSpec& f) noexcept {
  auto c = biquad::Coefficients::make(type, process.rate, f.frequency, f.q, f.gain);
  if (!c) return std::unexpected(c.error());
  biquad::Biquad b;
  b.coefficients = *c;
  return b;
}

bool Stages::valid() const noexcept {
  if (count < 1 || count > max_stages) return false;
  // Levels must be above zero because level_at divides by them and raises their ratio to a power.
  if (!(std::isfinite(from) && from > 0.0f)) return false;
  for (std::size_t k = 0; k < count; ++k) {
    if (!(std::isfinite(to[k]) && to[k] > 0.0f)) return false;
    if (!(std::isfinite(over[k]) && over[k] > 0.0)) return false;
    if (!std::isfinite(end[k])) return false;
    if (k == 0 ? !(end[0] > 0.0) : !(end[k] > end[k - 1])) return false;
  }
  return true;
}

float Stages::level_at(double t) const noexcept {
  // Capping the count keeps the reads inside the arrays even for a curve that was never validated.
  const std::size_t c = count < max_stages ? count : max_stages;
  if (c == 0) return from;
  auto level = [&](std::size_t i) { return static_cast<double>(i == 0 ? from : to[i - 1]); };
  if (t < end[0]) {
    double x = t / over[0];
    // The clamp gives `from` before the onset and holds to[0] once over[0] has passed. Gliding
    // from 1 to 0.25 over 2 s, t = 1 gives x = 0.5 and a level of 0.5.
    x = x < 0.0 ? 0.0 : (x > 1.0 ? 1.0 : x);
    return static_cast<float>(level(0) * std::pow(level(1) / level(0), x));
  }
  for (std::size_t m = 1; m < c; ++m) {
    if (t < end[m]) {
      const double x = (t - end[m - 1]) / over[m];
      return static_cast<float>(level(m) * std::pow(level(m + 1) / level(m), x));
    }
  }
  return to[c - 1];
}

bool Fade::valid() const noexcept {
  if (!std::isfinite(value)) return false;
  // A decay's value is a divisor and cannot be 0; a power of 0 is a constant gain of 1.
  return kind == Kind::Decay ? value > 0.0 : value >= 0.0;
}

bool NoiseBurst::valid() const noexcept {
  return std::isfinite(seconds) && seconds > 0.0 && seconds <= 1.0 && fade.valid();
}

std::size_t NoiseBurst::length(double rate) const noexcept {
  const double x = seconds * rate;
  // The flag matters only for fractional lengths: 0.005 s at 44100 Hz is 220.5, so 220 or 221
  // samples.
  return vorn_base::to_usize(ceil ? std::ceil(x) : std::floor(x));
}

Result<std::vector<float>> NoiseBurst::prepare(std::span<const double> host, const vorn_base::ProcessSpec& spec) const {
  const double rate = spec.rate;
  if (!valid()) return std::unexpected(Error::InvalidParameter);
  const std::size_t n = length(rate);
  if (random.kind == Random::Kind::Host) {
    if (host.size() != n) return std::unexpected(Error::InvalidParameter);
    for (double v : host) {
      // Negative zero passes: it compares equal to 0.
      if (!(std::isfinite(v) && v >= 0.0 && v < 1.0)) return std::unexpected(Error::InvalidParameter);
    }
  }
  std::vector<float> out(n);
  std::uint32_t state = random.seed;
  const double nd = static_cast<double>(n);
  for (std::size_t i = 0; i < n; ++i) {
    double u;
    if (random.kind == Random::Kind::Seed) {
      // Unsigned arithmetic wraps, so a seed gives the same sequence on every run.
      state = state * 1664525u + 1013904223u;
      u = static_cast<double>(static_cast<std::int32_t>(state)) * 4.656612873077393e-10;
    } else {
      // Moves [0, 1) to [-1, 1): 0 becomes -1 and 0.75 becomes 0.5.
      u = 2.0 * host[i] - 1.0;
    }
    const double id = static_cast<double>(i);
    // Both fades start at 1. With n = 4 and an exponent of 1, Power gives 1, 0.75, 0.5, 0.25. An
    // empty burst never gets here, so nd is not 0.
    const double g = fade.kind == Fade::Kind::Power ? std::pow(1.0 - id / nd, fade.value)
                                                    : std::exp(-id / (fade.value * rate));
    out[i] = static_cast<float>(u * g);
  }
  return out;
}

Result<PreparedBurst> PreparedBurst::create(const NoiseBurst& burst, std::span<const double> host,
                                            const vorn_base::ProcessSpec& spec) {
  const double rate = spec.rate;
  if (!(std::isfinite(rate) && rate >= 1.0 && rate <= 384000.0)) return std::unexpected(Error::InvalidSampleRate);
  auto samples = burst.prepare(host, spec);
  if (!samples) return std::unexpected(samples.error());
  return PreparedBurst{burst, std::move(*samples), rate};
}

}  // namespace vorn_dsp::blocks
