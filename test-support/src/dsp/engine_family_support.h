// Small tine, strings and organ fixtures for the engine's admission, bus and
// clock tests: valid profiles, the bursts their banks are prepared with, and
// a helper that admits a voice of each family.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "test-support/src/dsp/engine_fixture_common.h"
#include "test-support/src/dsp/modal_voice_support.h"

namespace vorn_dsp::engine_test {

using engine_fixture::hammer;
using engine_fixture::host_noise;
using engine_fixture::make_engine;
using engine_fixture::seeded;
using engine_fixture::stages;

// Builds ready-made voices of three families and admits them to an engine the test already holds.
// A test takes a profile from tine_profile or strings_profile, with its own burst if it likes, and
// passes it to admit_tine or admit_strings, which add the matching mode set and a note;
// admit_organ builds its whole profile from an optional click. Nothing here keeps state or
// prepares the engine, and the admit helpers return the engine's own Result, so the test sees a
// refusal.
inline blocks::Stages flat(float level) { return engine_fixture::flat_stage(level); }

inline scope::ScopeProfile vibrato(float hz = 5.0f, float depth = 12.0f) {
  scope::ScopeProfile s;
  // count and term_count say how many entries are filled, here one modulator with one term; a
  // second term needs term_count raised too.
  s.count = 1;
  s.modulators[0].terms[0] = {hz, depth};
  s.modulators[0].term_count = 1;
  return s;
}

inline rhodes::TineProfile tine_profile(const blocks::NoiseBurst& burst = hammer()) {
  rhodes::TineProfile p = engine_fixture::plain_tine();
  p.hammer = burst;
  p.modulators = vibrato();
  return p;
}

inline instrument::InstrumentProfile tine_modes() {
  instrument::InstrumentProfile p;
  const double ratios[] = {1.0, 1.0, 1.0, 7.0, 1.0, 0.5};
  for (std::size_t i = 0; i < 6; ++i) p.modes[i] = {ratios[i], 1.0, 0.0, 2.0, 0.0, 0.0, 0.0f, 255, 0};
  // Binary 111111, one bit for each of modes 0 to 5 filled above; a seventh mode would need 0x7f.
  p.mode_mask = 0x3f;
  p.release = 0.2;
  return p;
}

inline ice::StringProfile strings_profile(const blocks::NoiseBurst& thump = seeded()) {
  ice::StringProfile p = engine_fixture::plain_strings();
  p.thump = thump;
  p.modulators = vibrato();
  // An index into the modulators set just above, where vibrato() fills entry 0 alone.
  p.detune_modulator = 0;
  return p;
}

inline instrument::InstrumentProfile string_modes() { return engine_fixture::detuned_string_modes(); }

// A one-mode organ voice, with a key click on mode 0 when a burst is given.
inline instrument::InstrumentProfile organ_modes(std::optional<blocks::NoiseBurst> click = std::nullopt) {
  instrument::InstrumentProfile p = modal_test::sine_profile();
  organ::VoiceProfile organ;
  if (click) organ.click = organ::Click{*click, 0, 1000.0, 0.0, 1.0f};
  // Set even without a click, so the profile has an organ part either way and just the click
  // inside it is optional.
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
  p.chorus_max_delay = 0.004;
  p.chorus_ramp = 0.05;
  p.chorus_rate = 6.9f;
  p.chorus_delay = 0.001f;
  p.input_gain = 0.9f;
  p.default_chorus = 1;
  return p;
}

// Onset comes first here but second in VoiceParams::with, and both are doubles, so a swapped call
// still compiles. note(0.5) is pitch 60 at onset 0.5.
inline VoiceParams note(double onset = 0.0, double pitch = 60.0) { return VoiceParams::with(pitch, onset, 1.0); }

// Admissions of the three families on a bus; the profiles must outlive the
// call only (construction copies them).
inline Result<std::size_t> admit_tine(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus,
                                      const rhodes::TineProfile& p, double onset = 0.0) {
  return e.admit(id, note(onset), 0, bus, tine_modes(), std::nullopt, TineFamily{&p, 0.8});
}
inline Result<std::size_t> admit_strings(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus,
                                         const ice::StringProfile& p, double onset = 0.0) {
  return e.admit(id, note(onset, 55.0), 0, bus, string_modes(), std::nullopt, IceFamily{&p});
}
inline Result<std::size_t> admit_organ(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus,
                                       std::optional<blocks::NoiseBurst> click,
                                       std::optional<std::uint32_t> destination = std::nullopt,
                                       std::uint64_t track = 0) {
  // The empty braces name no family, since the organ part travels inside the mode profile. track
  // comes last in this helper but third in admit.
  return e.admit(id, note(), track, bus, organ_modes(click), std::nullopt, {}, destination);
}

}  // namespace vorn_dsp::engine_test
