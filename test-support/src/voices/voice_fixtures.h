// The family profiles that voice tests, engine tests and benchmarks share:
// level stages, noise bursts and the host noise the tine bank renders from,
// plain tine and strings profiles with their modes, drum pads, one resonator
// piano key and a rotary cabinet. Plain values built on the stack; each
// caller adds its own colour on top. Nothing here needs the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/src/seed.h"
#include "dsp/voices/src/blocks.h"
#include "dsp/voices/src/ice/ice.h"
#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/organ/organ_cabinet.h"
#include "dsp/voices/src/percussion/percussion.h"
#include "dsp/voices/src/resonator_piano/tables.h"
#include "dsp/voices/src/rhodes/rhodes.h"

namespace vorn_dsp::voice_fixture {

// ---------------------------------------------------------------- stages and bursts

// Two stages from `from`: up to `peak` by `attack`, then to `last` by `end`.
inline blocks::Stages stages(float peak, float last, double end, float from = 0.01f, double attack = 0.002) {
  blocks::Stages s;
  s.count = 2;
  s.from = from;
  s.to = {peak, last, 0.0f, 0.0f};
  s.end = {attack, end, 0.0, 0.0};
  s.over = {attack, end - attack, 0.0, 0.0};
  return s;
}

inline blocks::Stages flat_stage(float level, double seconds = 1.0) {
  blocks::Stages s;
  s.count = 1;
  s.from = level;
  s.to = {level, 0.0f, 0.0f, 0.0f};
  s.end = {seconds, 0.0, 0.0, 0.0};
  s.over = {seconds, 0.0, 0.0, 0.0};
  return s;
}

// Host noise: what the tine bank's hammer is made of.
inline blocks::NoiseBurst hammer(double seconds = 0.004) {
  blocks::NoiseBurst b;
  b.seconds = seconds;
  b.fade = blocks::Fade::power(2.0);
  b.random = blocks::Random::host();
  return b;
}

// Seeded noise: the strings' thump and the organ's key click.
inline blocks::NoiseBurst seeded(std::uint32_t seed = 77, double seconds = 0.01) {
  blocks::NoiseBurst b;
  b.seconds = seconds;
  b.fade = blocks::Fade::power(1.5);
  b.random = blocks::Random::seeded(seed);
  return b;
}

// `n` host values in [0, 1); for a host burst at a rate, as many as it is long.
inline std::vector<double> host_noise(std::size_t n, std::uint32_t seed = 12345) {
  std::vector<double> v(n);
  vorn_base::XorShift32 g{seed};
  for (double& x : v) x = static_cast<double>(g.next() >> 8) / 16777216.0;
  return v;
}
inline std::vector<double> host_noise(const blocks::NoiseBurst& b, double rate, std::uint32_t seed = 12345) {
  return host_noise(b.length(rate), seed);
}

// One modulator of one sine term.
inline scope::ScopeProfile one_modulator(float hz, float depth) {
  scope::ScopeProfile p;
  p.count = 1;
  p.modulators[0].terms[0] = {hz, depth};
  p.modulators[0].term_count = 1;
  return p;
}

// ---------------------------------------------------------------- tine and strings

// A plain tine: the hammer burst, three decaying levels, a falling index and
// the usual filters; no modulators.
inline rhodes::TineProfile plain_tine() {
  rhodes::TineProfile p;
  p.hammer = hammer();
  p.attack = 0.002;
  p.release = 0.2;
  p.tone_level = stages(1.0f, 0.05f, 2.0);
  p.carrier_level = stages(0.6f, 0.02f, 1.0);
  p.bell_level = stages(0.2f, 0.001f, 0.3);
  p.index_from = 600.0f;
  p.index_to = 40.0f;
  p.index_end = {0.0, 0.4};
  p.hammer_bandpass = {2500.0, 1.0, 0.0};
  p.highpass = {30.0, 0.0, 0.0};
  p.low_shelf = {200.0, 0.0, 2.0};
  p.high_shelf = {5000.0, 0.0, -3.0};
  p.lowpass = {9000.0, 0.0, 0.0};
  p.level = 0.5f;
  return p;
}

// The six tine sources: tone, carrier, modulator, bell (7×), hammer, tonebar (½×).
inline instrument::InstrumentProfile tine_modes() {
  instrument::InstrumentProfile p;
  const double ratios[] = {1.0, 1.0, 1.0, 7.0, 1.0, 0.5};
  for (std::size_t i = 0; i < 6; ++i) p.modes[i] = {ratios[i], 1.0, 0.0, 2.0, 0.0, 0.0, 0.0f, 255, 0};
  p.mode_mask = 0x3f;
  p.release = 0.2;
  return p;
}

// Plain strings: three string pairs over the seeded thump, flat levels, no
// modulators.
inline ice::StringProfile plain_strings() {
  ice::StringProfile p;
  p.thump = seeded();
  p.strings = {ice::StringPair{0.5f, 0.3f}, ice::StringPair{0.4f, 0.2f}, ice::StringPair{0.3f, 0.0f}};
  p.partial_level = flat_stage(0.2f);
  p.thump_lowpass = {1200.0, 0.0, 0.0};
  p.amp = flat_stage(1.0f);
  p.high_shelf = {6000.0, 0.0, -2.0};
  p.highpass = {40.0, 0.0, 0.0};
  p.body_level = 0.3f;
  p.thump_level = 0.6f;
  return p;
}

// Eight detuned triangle and saw sources, then the thump.
inline instrument::InstrumentProfile detuned_string_modes() {
  instrument::InstrumentProfile p;
  for (std::size_t i = 0; i < 8; ++i) {
    p.modes[i] = {1.0 + 0.001 * static_cast<double>(i),
                  1.0,
                  0.01,
                  3.0,
                  0.0,
                  0.0,
                  0.0f,
                  static_cast<std::uint8_t>(i % 2 ? waveform::Waveform::Saw : waveform::Waveform::Triangle),
                  0};
  }
  p.modes[8] = {1.0, 1.0, 0.0, 3.0, 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  p.mode_mask = 0x1ff;
  p.lowpass_cutoff = 8000.0;
  return p;
}

// ---------------------------------------------------------------- drum pads

// A plain kick: a low body and a short click.
inline percussion::PadParams plain_kick() {
  percussion::PadParams p;
  p.body_level = 1.0f;
  p.body_hz = 55.0f;
  p.body_decay = 0.3f;
  p.click_level = 0.3f;
  p.click_hz = 4000.0f;
  p.click_decay = 0.004f;
  p.level = 0.9f;
  return p;
}

// The plain kick with a falling pitch, a struck body, a noisy click and drive.
inline percussion::PadParams kick(float body_decay = 0.3f) {
  percussion::PadParams p = plain_kick();
  p.body_decay = body_decay;
  p.body_sweep = 24.0f;
  p.body_sweep_time = 0.01f;
  p.body_strike = 0.0005f;
  p.click_noise = 0.5f;
  p.drive = 0.3f;
  return p;
}

// A snare of body, two partials, three noise bursts, wires and metal.
inline percussion::PadParams plain_snare() {
  percussion::PadParams p;
  p.body_level = 0.6f;
  p.body_hz = 190.0f;
  p.body_decay = 0.12f;
  p.partials = {{{1.6f, 0.3f, 0.08f}, {2.2f, 0.2f, 0.05f}}};
  p.noise_level = 0.8f;
  p.noise_decay = 0.18f;
  p.noise_highpass = 400.0f;
  p.noise_bandpass = 3000.0f;
  p.noise_lowpass = 12000.0f;
  p.noise_bursts = 3;
  p.wires = 0.5f;
  p.metal_level = 0.2f;
  p.metal_hz = 500.0f;
  p.metal_ratios = {1.0f, 1.34f, 1.71f, 2.1f, 2.56f, 3.3f};
  p.metal_highpass = 6000.0f;
  p.metal_bandpass = 9000.0f;
  p.metal_decay = 0.1f;
  p.metal_low_level = 0.1f;
  p.metal_low_bandpass = 800.0f;
  p.highpass = 60.0f;
  return p;
}

// The plain snare with spaced bursts, panned, and varied from hit to hit.
inline percussion::PadParams snare() {
  percussion::PadParams p = plain_snare();
  p.noise_spacing = 0.008f;
  p.pan = -0.3f;
  p.variation_cents = 8.0f;
  p.variation_db = 1.0f;
  p.variation_decay = 0.1f;
  return p;
}

// A closed or open hi-hat: metal and noise.
inline percussion::PadParams hat(bool open) {
  percussion::PadParams p;
  p.metal_level = 0.7f;
  p.metal_hz = 420.0f;
  p.metal_ratios = {1.0f, 1.34f, 1.71f, 2.1f, 2.56f, 3.3f};
  p.metal_highpass = 7000.0f;
  p.metal_bandpass = 10000.0f;
  p.metal_decay = open ? 0.45f : 0.05f;
  p.noise_level = 0.3f;
  p.noise_highpass = 8000.0f;
  p.noise_decay = open ? 0.3f : 0.04f;
  p.highpass = 300.0f;
  p.pan = 0.25f;
  p.level = 0.6f;
  return p;
}

// ---------------------------------------------------------------- piano and organ

// Middle C with `partials` harmonics of one string each.
inline resonator_piano::Key middle_c(int partials = 3) {
  resonator_piano::Key k;
  k.midi = 60;
  for (int i = 0; i < partials; ++i) {
    resonator_piano::Partial p;
    p.hz = 261.6f * static_cast<float>(i + 1);
    p.level_db = -6.0f;
    p.strings = {{0.0f, 3.0f, 1.0f, 0.0f}};
    k.partials.push_back(p);
  }
  return k;
}

// Tables of the one key, struck with a knock (and the knock's noise when asked).
inline resonator_piano::Tables middle_c_tables(bool knock_noise, int partials = 3) {
  resonator_piano::Key k = middle_c(partials);
  k.knock.modes = {{700.0f, -20.0f, 0.05f, 1.0f}};
  if (knock_noise) k.knock.noise = {{3000.0f, -30.0f, 0.02f, 1.0f}};
  k.knock.pulse_s = 0.002f;
  auto t = resonator_piano::Tables::make({k}, 0.5f);
  if (!t) throw std::runtime_error("piano tables refused");
  return std::move(*t);
}

// A two-rotor cabinet with three chorus settings, slow by default.
inline organ_cabinet::Profile rotary() {
  organ_cabinet::Profile p;
  p.drum = {0.8, 3.0, 0.004, 0.002f, 0.0005f, 1.0f, 0.1f, 0.5f};
  p.horn = {0.9, 0.8, 0.002, 0.001f, 0.0004f, 0.8f, 0.3f, 0.9f};
  p.chorus_settings = {organ_cabinet::ChorusSetting{0.0, 0.0}, organ_cabinet::ChorusSetting{0.3, 0.0005},
                       organ_cabinet::ChorusSetting{0.5, 0.001}};
  p.speeds = {{{0.7, 0.8}, {6.5, 7.0}, {0.0, 0.0}}};
  p.chorus_initial = {0.0, 0.0};
  p.chorus_max_delay = 0.004;
  p.chorus_ramp = 0.05;
  p.chorus_rate = 6.9f;
  p.chorus_delay = 0.001f;
  p.crossover_frequency = 800.0;
  p.crossover_q = 1.0;
  p.input_gain = 0.9f;
  p.default_speed = 0;
  p.default_chorus = 1;
  return p;
}

}  // namespace vorn_dsp::voice_fixture
