// The flat records that describe one drum-kit hit: a synthesized pad
// (PadParams), the player's controls of a hit (PadControls) and a recorded pad
// sample (SampleParams). Plain values, computed on the control side for each
// hit; nothing here allocates.
#pragma once

#include <array>
#include <cstdint>

#include "dsp/blocks/src/piano/resources.h"

namespace vorn_dsp::percussion {

struct Partial {
  float ratio = 1.0f;  // frequency ratio to the body's
  float level = 0.0f;
  float decay = 0.1f;  // seconds to fall 60 dB

  friend bool operator==(const Partial&, const Partial&) = default;
};

struct PadControls;

struct PadParams {
  std::array<float, 6> metal_ratios{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  float metal_level = 0.0f;
  float metal_hz = 400.0f;
  float metal_highpass = 0.0f;
  float metal_bandpass = 0.0f;
  float metal_q = 1.0f;
  float metal_decay = 0.1f;
  float metal_low_bandpass = 0.0f;
  float metal_low_level = 0.0f;
  float metal_low_decay = 0.1f;
  std::uint8_t metal_count = 6;
  std::array<Partial, 2> partials{};
  float body_level = 0.0f;
  float body_hz = 100.0f;
  float body_decay = 0.1f;
  float body_sweep = 0.0f;
  float body_sweep_time = 0.01f;
  float body_strike = 0.0f;
  float click_level = 0.0f;
  float click_hz = 1000.0f;
  float click_decay = 0.01f;
  float click_noise = 0.0f;
  float noise_level = 0.0f;
  float noise_attack = 0.0f;
  float noise_decay = 0.1f;
  float noise_highpass = 0.0f;
  float noise_bandpass = 0.0f;
  float noise_lowpass = 0.0f;
  float noise_q = 1.0f;
  float noise_spacing = 0.01f;
  float noise_burst_decay = 0.01f;
  std::uint8_t noise_bursts = 1;
  float wires = 0.0f;
  float drive = 0.0f;
  float bias = 0.0f;
  float highpass = 0.0f;
  float level = 1.0f;
  float pan = 0.0f;
  float response_curve = 1.0f;
  float response_tone = 0.0f;
  float response_decay = 0.0f;
  float response_sweep = 0.0f;
  float response_noise_db = 0.0f;
  float variation_cents = 0.0f;
  float variation_db = 0.0f;
  float variation_decay = 0.0f;

  friend bool operator==(const PadParams&, const PadParams&) = default;

  // Every field inside its range; NaN and infinities fail.
  bool valid() const noexcept;
  // Every field forced into its range; a value that is not finite becomes
  // the low end of its range.
  PadParams clamped() const noexcept;
  // One hit's parameters from a recipe and the hit's controls, clamped.
  PadParams with_controls(const PadControls& controls) const noexcept;
};

// Ten player controls; decay, tone, punch, snap and spread keep the recipe's
// own value at 0.5.
struct PadControls {
  float tune = 0.0f;  // semitones
  float decay = 0.5f;
  float tone = 0.5f;
  float drive = 0.0f;
  float level = 1.0f;
  float pan = 0.0f;
  float punch = 0.5f;
  float snap = 0.5f;
  float spread = 0.5f;
  float highpass = 0.0f;  // Hz
};

struct SampleParams {
  // The pad sample in the engine's sample bank: generation and slot travel
  // together.
  piano::resources::SampleToken sample;
  float ratio = 1.0f;  // playback rate, 0.25..4
  float decay = 0.5f;  // 0.5 keeps the recording's own length
  float tone = 0.5f;
  float curve = 1.5f;  // hit level is velocity^curve

  friend bool operator==(const SampleParams&, const SampleParams&) = default;

  // ratio 0.25..4, decay and tone 0..1, curve 0.1..6, all finite.
  bool valid() const noexcept;
  // Infallible: every value comes out in range.
  static SampleParams from_controls(piano::resources::SampleToken sample, float tune, float decay, float tone,
                                    float curve) noexcept;
};

}  // namespace vorn_dsp::percussion
