// Small tine, strings and organ fixtures for the engine's admission, bus and
// clock tests: valid profiles, the bursts their banks are prepared with, and
// a helper that admits a voice of each family.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/src/seed.h"
#include "dsp/src/engine.h"
#include "dsp/tests/modal_voice_support.h"

namespace vorn_dsp::engine_test {

inline std::unique_ptr<InstrumentEngine> make_engine(double rate = 48000.0) {
  auto e = InstrumentEngine::boxed(rate);
  if (!e) throw std::runtime_error("engine refused");
  return std::move(*e);
}

// Builds two stages: from 0.01 to the peak within 2 ms, then on to the last level at `end`. The
// `end` array holds times from the start and `over` the length of each stage, so stages(1.0f,
// 0.05f, 2.0) has ends 0.002 and 2.0 and lengths 0.002 and 1.998. `end` must be above 0.002, or
// the second length is zero or negative.
inline blocks::Stages stages(float peak, float last, double end) {
  blocks::Stages s;
  s.count = 2;
  s.from = 0.01f;
  s.to = {peak, last, 0.0f, 0.0f};
  s.end = {0.002, end, 0.0, 0.0};
  s.over = {0.002, end - 0.002, 0.0, 0.0};
  return s;
}

// One stage whose start and target are equal, so the level stays constant across it.
inline blocks::Stages flat(float level) {
  blocks::Stages s;
  s.count = 1;
  s.from = level;
  s.to = {level, 0.0f, 0.0f, 0.0f};
  s.end = {1.0, 0.0, 0.0, 0.0};
  s.over = {1.0, 0.0, 0.0, 0.0};
  return s;
}

// Host noise: what the tine bank's hammer is made of.
inline blocks::NoiseBurst hammer(double seconds = 0.004) {
  blocks::NoiseBurst b;
  b.seconds = seconds;
  b.fade = blocks::Fade::power(2.0);
  // A host burst carries no seed, so its noise values have to be supplied from outside, here by
  // host_noise.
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

inline std::vector<double> host_noise(const blocks::NoiseBurst& b, double rate) {
  // The number of values follows from the burst and the rate, so pass the same two that the bank
  // is prepared with.
  std::vector<double> v(b.length(rate));
  vorn_base::XorShift32 g{12345};
  // Dropping 8 bits leaves 24, and dividing by 2^24 maps them to 0 up to just below 1; 0x80000000
  // becomes 8388608 and then 0.5. The generator restarts from the same state on every call, so
  // equal lengths give equal noise.
  for (double& x : v) x = static_cast<double>(g.next() >> 8) / 16777216.0;
  return v;
}

inline scope::ScopeProfile vibrato(float hz = 5.0f, float depth = 12.0f) {
  scope::ScopeProfile s;
  s.count = 1;
  s.modulators[0].terms[0] = {hz, depth};
  // Both counts have to match what is filled in: one modulator, holding one term.
  s.modulators[0].term_count = 1;
  return s;
}

// The default burst is the plain hammer(); a test that prepares its bank with another burst passes
// that one here too, so that profile and bank agree.
inline rhodes::TineProfile tine_profile(const blocks::NoiseBurst& burst = hammer()) {
  rhodes::TineProfile p;
  p.hammer = burst;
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
  p.modulators = vibrato();
  return p;
}

inline instrument::InstrumentProfile tine_modes() {
  instrument::InstrumentProfile p;
  const double ratios[] = {1.0, 1.0, 1.0, 7.0, 1.0, 0.5};
  for (std::size_t i = 0; i < 6; ++i) p.modes[i] = {ratios[i], 1.0, 0.0, 2.0, 0.0, 0.0, 0.0f, 255, 0};
  // Six low bits, one for each of the modes 0 to 5 filled above.
  p.mode_mask = 0x3f;
  p.release = 0.2;
  return p;
}

inline ice::StringProfile strings_profile(const blocks::NoiseBurst& thump = seeded()) {
  ice::StringProfile p;
  p.thump = thump;
  p.strings = {ice::StringPair{0.5f, 0.3f}, ice::StringPair{0.4f, 0.2f}, ice::StringPair{0.3f, 0.0f}};
  p.partial_level = flat(0.2f);
  p.thump_lowpass = {1200.0, 0.0, 0.0};
  p.amp = flat(1.0f);
  p.high_shelf = {6000.0, 0.0, -2.0};
  p.highpass = {40.0, 0.0, 0.0};
  p.body_level = 0.3f;
  p.thump_level = 0.6f;
  p.modulators = vibrato();
  // Index 0 is the single modulator that vibrato() fills; a higher index would point past its
  // count of 1.
  p.detune_modulator = 0;
  return p;
}

inline instrument::InstrumentProfile string_modes() {
  instrument::InstrumentProfile p;
  for (std::size_t i = 0; i < 8; ++i) {
    // Ratios climb in steps of 0.001 from 1.0 to 1.007, so the eight strings are slightly detuned
    // against each other. Even modes use waveform 3 and odd modes waveform 2.
    p.modes[i] = {1.0 + 0.001 * static_cast<double>(i), 1.0, 0.01, 3.0, 0.0, 0.0, 0.0f,
                  static_cast<std::uint8_t>(i % 2 ? 2 : 3), 0};
  }
  p.modes[8] = {1.0, 1.0, 0.0, 3.0, 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  // Nine bits: the eight strings and the computed sine in mode 8.
  p.mode_mask = 0x1ff;
  p.lowpass_cutoff = 8000.0;
  return p;
}

// A one-mode organ voice, with a key click on mode 0 when a burst is given.
inline instrument::InstrumentProfile organ_modes(std::optional<blocks::NoiseBurst> click = std::nullopt) {
  instrument::InstrumentProfile p = modal_test::sine_profile();
  organ::VoiceProfile organ;
  // The click is tied to mode 0, the only mode sine_profile enables. Without a burst the organ
  // part is still set, just with no click.
  if (click) organ.click = organ::Click{*click, 0, 1000.0, 0.0, 1.0f};
  p.organ = organ;
  return p;
}

inline organ_cabinet::Profile rotary() {
  organ_cabinet::Profile p;
  p.drum = {0.8, 3.0, 0.004, 0.002f, 0.0005f, 1.0f, 0.1f, 0.5f};
  p.horn = {0.9, 0.8, 0.002, 0.001f, 0.0004f, 0.8f, 0.3f, 0.9f};
  p.chorus_settings = {organ_cabinet::ChorusSetting{0.0, 0.0}, organ_cabinet::ChorusSetting{0.3, 0.0005},
                       organ_cabinet::ChorusSetting{0.5, 0.001}};
  p.speeds = {{{0.7, 0.8}, {6.5, 7.0}, {0.0, 0.0}}};
  // Kept above chorus_delay, which is 0.001; mind the relation when changing either.
  p.chorus_max_delay = 0.004;
  p.chorus_ramp = 0.05;
  p.chorus_rate = 6.9f;
  p.chorus_delay = 0.001f;
  p.input_gain = 0.9f;
  p.default_chorus = 1;
  return p;
}

inline VoiceParams note(double onset = 0.0, double pitch = 60.0) { return VoiceParams::with(pitch, onset, 1.0); }

// Admissions of the three families on a bus; the profiles must outlive the
// call only (construction copies them).
inline Result<std::size_t> admit_tine(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus,
                                      const rhodes::TineProfile& p, double onset = 0.0) {
  // Track is fixed at 0 and only the bus varies. The mode profile is a temporary that lives until
  // admit returns.
  return e.admit(id, note(onset), 0, bus, tine_modes(), std::nullopt, TineFamily{&p, 0.8});
}
inline Result<std::size_t> admit_strings(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus,
                                         const ice::StringProfile& p, double onset = 0.0) {
  // Strings sound at pitch 55 instead of the default 60.
  return e.admit(id, note(onset, 55.0), 0, bus, string_modes(), std::nullopt, IceFamily{&p});
}
inline Result<std::size_t> admit_organ(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus,
                                       std::optional<blocks::NoiseBurst> click,
                                       std::optional<std::uint32_t> destination = std::nullopt,
                                       std::uint64_t track = 0) {
  // No family part is passed: the organ member inside the mode profile is what makes this an organ
  // voice. It also takes a track and an optional destination, which the other two helpers do not
  // offer.
  return e.admit(id, note(), track, bus, organ_modes(click), std::nullopt, {}, destination);
}

}  // namespace vorn_dsp::engine_test
