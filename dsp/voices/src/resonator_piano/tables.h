// The synthesized piano's per-key physical description.
//
// Tables hold, for a set of keys, the string partials (up to three detuned
// strings each), body modes, hammer knock, stereo image, longitudinal modes,
// dispersion, damper and felt, checked once when built, with the values that
// depend neither on the rate nor on the strike precomputed per key. Built off
// the audio thread; immutable afterwards and shared by every resonator piano
// voice.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/blocks/src/error.h"

namespace vorn_dsp::resonator_piano {

struct String {
  float detune = 0.0f;  // Hz added to the partial's frequency
  float t60 = 1.0f;
  float gain = 1.0f;
  float phase = 0.0f;
};

struct Partial {
  float hz = 0.0f;
  float level_db = 0.0f;
  float velocity_db = 0.0f;
  std::vector<String> strings;  // 1 to 3
};

struct KnockEntry {
  float hz = 0.0f;
  float level_db = 0.0f;
  float t60_s = 0.0f;
  float polarity = 1.0f;
};

struct VelocityLaw {
  float s = 0.0f;  // dB per unit of velocity difference
  float q = 0.0f;  // dB per squared unit
};

struct Knock {
  std::vector<KnockEntry> modes;  // at most 64
  std::vector<KnockEntry> noise;  // at most 32
  std::vector<VelocityLaw> mode_laws;
  std::vector<VelocityLaw> noise_laws;
  float pulse_s = 0.001f;
  float pulse_exponent = 0.0f;
  float slope_db = 0.0f;
};

struct Pan {
  float left_db = 0.0f;
  float left_phase = 0.0f;
  float right_db = 0.0f;
  float right_phase = 0.0f;
};

struct PartialPan {
  std::array<Pan, 3> entries{};
  std::uint8_t count = 1;
};

struct BandPan {
  float left_db = 0.0f;
  float right_db = 0.0f;
  float correlation = 0.0f;
};

struct Image {
  std::vector<PartialPan> partials;
  std::vector<PartialPan> body;
  std::vector<Pan> knock_modes;
  std::vector<BandPan> knock_noise;
  float knock_lag_s = 0.0f;
};

struct LongitudinalMode {
  float hz = 0.0f;
  float level_db = 0.0f;
  float t60_s = 0.0f;
};

struct Damper {
  bool damped = false;
  std::vector<float> partial_rates;
  std::vector<float> body_rates;
  float delay_s = 0.0f;
  float landing_s = 0.0f;
  float buzz = 0.0f;
  float thump_db = 0.0f;
  float thump_pulse_s = 0.0f;
};

struct Excitation {
  float slope_db = 0.0f;
  float bright_db = 0.0f;
  float bright_power = 0.0f;
  float contact_s = 0.0f;
  float contact_exponent = 0.0f;
  float rolloff = 0.0f;
};

struct Arrival {
  float f0 = 0.0f;  // 0: no dispersion
  float b = 0.0f;
  float board = 0.0f;
};

struct Key {
  std::uint8_t midi = 0;
  std::vector<Partial> partials;  // at most 96, lowest first
  std::vector<Partial> body;      // at most 72
  std::vector<float> hammer;      // empty or 16 per partial
  std::vector<std::array<float, 2>> voicing;  // empty or (softer, harder) per partial
  std::vector<float> strip;          // empty or 16 per partial
  std::vector<float> strip_contact;  // 0 or 16
  std::vector<float> voicing_contact;  // 0 or 2
  Knock knock;
  Image image;
  std::vector<LongitudinalMode> longitudinal;  // at most 4
  float spread_hz = 0.0f;
  float left_db = 0.0f;
  float right_db = 0.0f;
  Damper damper;
  Excitation excitation;
  float rise_s = 0.0f;
  float delay_s = 0.0f;
  float velocity_curve_db = 0.0f;
  float decay_velocity_oct = 0.0f;
  Arrival arrival;
};

// Per-key values that depend neither on the rate nor on the strike. Per-string
// lists hold the partials' strings first, then the body modes', in order.
struct Derived {
  std::vector<float> longitudinal_weight;
  std::vector<double> arrival;
  std::vector<double> rise_scale;
  std::vector<std::array<double, 2>> phase;  // (cos, sin)
  std::vector<std::array<float, 4>> image;
  std::vector<std::array<float, 4>> knock_mode_image;
  std::vector<std::array<float, 4>> knock_noise_image;
  double energy = 0.0;

  static Derived make(const Key& key);
};

class Tables {
 public:
  static constexpr std::uint16_t no_key = 0xFFFF;

  // Checks every key and derives its values; any violated bound refuses the
  // whole table with InvalidParameter.
  static Result<Tables> make(std::vector<Key> keys, float reference_velocity);

  const std::vector<Key>& keys() const noexcept { return keys_; }
  const std::vector<Derived>& derived() const noexcept { return derived_; }
  float reference_velocity() const noexcept { return reference_velocity_; }

  // Position in keys() of the key with this MIDI number, or no_key.
  std::uint16_t index_of(std::uint8_t midi) const noexcept { return midi < 128 ? by_midi_[midi] : no_key; }
  const Key* key(std::uint8_t midi) const noexcept {
    const auto i = index_of(midi);
    return i == no_key ? nullptr : &keys_[i];
  }

 private:
  std::vector<Key> keys_;
  std::vector<Derived> derived_;
  std::array<std::uint16_t, 128> by_midi_{};
  float reference_velocity_ = 0.0f;
};

// A dB value read from a 16-value felt/velocity grid (a row of `strip`, or
// `strip_contact`): felt rows at 0.25, 0.5, 0.75, 1; velocity columns at
// 0.3125, 0.5625, 0.8125, 1.
double strip_at(const float* row, std::size_t count, double felt, double velocity);

bool pan_ok(const Pan& pan);

}  // namespace vorn_dsp::resonator_piano
