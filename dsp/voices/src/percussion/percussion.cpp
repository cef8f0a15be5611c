/*
 * Checks and forces drum-hit parameters into range and turns player controls into the parameters
 * of one hit. A single table of member pointers and limits drives both valid and clamped, so the
 * two can't disagree about a listed field. with_controls scales a copy of the recipe and passes it
 * through clamped, so its result satisfies valid whatever the controls hold. The recorded-pad path
 * does the same work in from_controls with limits written inline.
 */
#include "dsp/voices/src/percussion/percussion.h"

#include <algorithm>
#include <cmath>

namespace vorn_dsp::percussion {

namespace {

struct Range {
  float PadParams::*field;
  float lo;
  float hi;
};

// A new float field needs a row here; without one, valid ignores it and clamped passes it through
// unchanged, NaN included.
constexpr Range ranges[] = {
    {&PadParams::metal_level, 0.0f, 8.0f},
    {&PadParams::metal_hz, 10.0f, 8000.0f},
    {&PadParams::metal_highpass, 0.0f, 96000.0f},
    {&PadParams::metal_bandpass, 0.0f, 96000.0f},
    {&PadParams::metal_q, 0.1f, 40.0f},
    {&PadParams::metal_decay, 0.001f, 30.0f},
    {&PadParams::metal_low_bandpass, 0.0f, 96000.0f},
    {&PadParams::metal_low_level, 0.0f, 8.0f},
    {&PadParams::metal_low_decay, 0.001f, 30.0f},
    {&PadParams::body_level, 0.0f, 8.0f},
    {&PadParams::body_hz, 5.0f, 20000.0f},
    {&PadParams::body_decay, 0.001f, 30.0f},
    {&PadParams::body_sweep, -48.0f, 72.0f},
    {&PadParams::body_sweep_time, 0.0001f, 2.0f},
    {&PadParams::body_strike, 0.0f, 0.01f},
    {&PadParams::click_level, 0.0f, 8.0f},
    {&PadParams::click_hz, 20.0f, 40000.0f},
    {&PadParams::click_decay, 0.0001f, 0.2f},
    {&PadParams::click_noise, 0.0f, 1.0f},
    {&PadParams::noise_level, 0.0f, 8.0f},
    {&PadParams::noise_attack, 0.0f, 0.1f},
    {&PadParams::noise_decay, 0.001f, 30.0f},
    {&PadParams::noise_highpass, 0.0f, 96000.0f},
    {&PadParams::noise_bandpass, 0.0f, 96000.0f},
    {&PadParams::noise_lowpass, 0.0f, 96000.0f},
    {&PadParams::noise_q, 0.1f, 40.0f},
    {&PadParams::noise_spacing, 0.0005f, 0.1f},
    {&PadParams::noise_burst_decay, 0.001f, 2.0f},
    {&PadParams::wires, 0.0f, 1.0f},
    {&PadParams::drive, 0.0f, 1.0f},
    {&PadParams::bias, -0.5f, 0.5f},
    {&PadParams::highpass, 0.0f, 20000.0f},
    {&PadParams::level, 0.0f, 8.0f},
    {&PadParams::pan, -1.0f, 1.0f},
    {&PadParams::response_curve, 0.1f, 6.0f},
    {&PadParams::response_tone, 0.0f, 6.0f},
    {&PadParams::response_decay, 0.0f, 0.95f},
    {&PadParams::response_sweep, 0.0f, 1.0f},
    {&PadParams::response_noise_db, -48.0f, 24.0f},
    {&PadParams::variation_cents, 0.0f, 100.0f},
    {&PadParams::variation_db, 0.0f, 6.0f},
    {&PadParams::variation_decay, 0.0f, 0.5f},
};

constexpr float ratio_lo = 0.1f, ratio_hi = 40.0f;
// Read by position, 0 to 2, for the limits alone. The null pointers mean these rows must not go
// through the loops over ranges, which dereference field.
constexpr Range partial_ranges[] = {
    {nullptr, 0.05f, 40.0f},   // ratio
    {nullptr, 0.0f, 8.0f},     // level
    {nullptr, 0.001f, 30.0f},  // decay
};

bool inside(float v, float lo, float hi) noexcept { return v >= lo && v <= hi; }  // NaN fails

// std::clamp would hand NaN straight back, so finiteness is tested first. Infinity also goes to
// the low end: a level of +infinity becomes 0, not 8.
float force(float v, float lo, float hi) noexcept { return std::isfinite(v) ? std::clamp(v, lo, hi) : lo; }

float finite_or(float v, float fallback) noexcept { return std::isfinite(v) ? v : fallback; }

}  // namespace

bool PadParams::valid() const noexcept {
  bool ok = true;
  for (const Range& r : ranges) ok &= inside(this->*r.field, r.lo, r.hi);
  for (float v : metal_ratios) ok &= inside(v, ratio_lo, ratio_hi);
  for (const Partial& p : partials) {
    ok &= inside(p.ratio, partial_ranges[0].lo, partial_ranges[0].hi);
    ok &= inside(p.level, partial_ranges[1].lo, partial_ranges[1].hi);
    ok &= inside(p.decay, partial_ranges[2].lo, partial_ranges[2].hi);
  }
  ok &= metal_count >= 1 && metal_count <= 6;
  ok &= noise_bursts >= 1 && noise_bursts <= 8;
  return ok;
}

// The result passes valid, and clamping it again changes nothing.
PadParams PadParams::clamped() const noexcept {
  PadParams p = *this;
  for (const Range& r : ranges) p.*r.field = force(p.*r.field, r.lo, r.hi);
  for (float& v : p.metal_ratios) v = force(v, ratio_lo, ratio_hi);
  for (Partial& q : p.partials) {
    q.ratio = force(q.ratio, partial_ranges[0].lo, partial_ranges[0].hi);
    q.level = force(q.level, partial_ranges[1].lo, partial_ranges[1].hi);
    q.decay = force(q.decay, partial_ranges[2].lo, partial_ranges[2].hi);
  }
  p.metal_count = std::clamp<std::uint8_t>(p.metal_count, 1, 6);
  p.noise_bursts = std::clamp<std::uint8_t>(p.noise_bursts, 1, 8);
  return p;
}

PadParams PadParams::with_controls(const PadControls& c) const noexcept {
  const float tune = std::clamp(finite_or(c.tune, 0.0f), -48.0f, 48.0f);
  // A control that isn't finite falls back to 0.5, the neutral setting, rather than to an end of
  // its range.
  auto unit = [](float v) { return std::clamp(finite_or(v, 0.5f), 0.0f, 1.0f); };
  const float decay = unit(c.decay), tone = unit(c.tone), punch = unit(c.punch), snap = unit(c.snap),
              spread = unit(c.spread);

  // Twelve semitones give P = 2 and K = √2, so what is scaled by K moves half as far in pitch as
  // the body.
  const float P = std::exp2(tune / 12.0f);
  const float K = std::exp2(tune / 24.0f);
  // A full turn of decay spans a factor of 0.25 to 4, with 1 at the centre.
  const float r = std::exp2(4.0f * (decay - 0.5f));
  // Tone at 1 multiplies filter frequencies by about 2.83 and partial levels by about 2 (6 dB); at
  // 0 it divides by the same amounts.
  const float A = std::exp2(3.0f * (tone - 0.5f));
  const float B = std::pow(10.0f, 12.0f * (tone - 0.5f) / 20.0f);
  const float C = std::pow(10.0f, 12.0f * (punch - 0.5f) / 20.0f);
  // Snap has twice the reach of punch in decibels: ±12 dB against ±6 dB.
  const float N = std::pow(10.0f, 24.0f * (snap - 0.5f) / 20.0f);
  const float S = std::exp2(2.0f * (spread - 0.5f));
  const float E = 1.0f + 0.4f * (spread - 0.5f);

  PadParams p = *this;
  p.body_hz *= P;
  p.metal_hz *= P;
  p.body_decay *= r;
  // The ratios are left alone because they are relative to the body, which has already been tuned.
  for (Partial& q : p.partials) {
    q.decay *= r;
    q.level *= B;
  }
  p.noise_decay *= r;
  p.metal_decay *= r;
  p.metal_low_decay *= r;
  // Linear, unlike the other scalings: punch 0 removes the sweep altogether, 0.5 keeps it and 1
  // doubles it.
  p.body_sweep *= 2.0f * punch;
  p.noise_level *= N;
  // These are products, so a filter frequency the recipe leaves at 0 stays 0 at every tone
  // setting.
  p.noise_highpass *= A;
  p.noise_lowpass *= A;
  p.metal_highpass *= A;
  p.metal_bandpass *= A;
  p.metal_low_bandpass *= A;
  p.noise_bandpass *= A * K;
  p.click_hz *= A * K;
  p.click_level *= C;
  p.noise_spacing *= S;
  // An exponent of 0.8 to 1.2 pulls the ratios together or apart around 1: at full spread a ratio
  // of 2 becomes about 2.3, while 1 stays 1.
  for (float& v : p.metal_ratios) v = std::pow(v, E);

  // These four replace the recipe's own values instead of scaling them.
  p.drive = finite_or(c.drive, 0.0f);
  p.level = finite_or(c.level, 1.0f);
  p.pan = finite_or(c.pan, 0.0f);
  p.highpass = finite_or(c.highpass, 0.0f);
  // The products can leave their ranges: a 15000 Hz body tuned up an octave reaches 30000 Hz and
  // is cut to 20000 Hz here.
  return p.clamped();
}

// The sample token isn't examined, so a true result speaks for the four numbers alone.
bool SampleParams::valid() const noexcept {
  return inside(ratio, 0.25f, 4.0f) && inside(decay, 0.0f, 1.0f) && inside(tone, 0.0f, 1.0f) &&
         inside(curve, 0.1f, 6.0f);
}

SampleParams SampleParams::from_controls(piano::resources::SampleToken sample, float tune, float decay, float tone,
                                         float curve) noexcept {
  SampleParams s;
  s.sample = sample;
  const float t = std::clamp(finite_or(tune, 0.0f), -24.0f, 24.0f);
  // ±24 semitones already map to 0.25 and 4; the second clamp guards the ends against rounding.
  s.ratio = std::clamp(std::exp2(t / 12.0f), 0.25f, 4.0f);
  s.decay = std::clamp(finite_or(decay, 0.5f), 0.0f, 1.0f);
  s.tone = std::clamp(finite_or(tone, 0.5f), 0.0f, 1.0f);
  s.curve = std::clamp(finite_or(curve, 1.5f), 0.1f, 6.0f);
  return s;
}

}  // namespace vorn_dsp::percussion
