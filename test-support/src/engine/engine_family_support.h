// Small tine, strings and organ fixtures for the engine's admission, bus and
// clock tests: valid profiles, the bursts their banks are prepared with, and
// a helper that admits a voice of each family.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_fixture_common.h"
#include "test-support/src/voices/modal_voice_support.h"

namespace vorn_dsp::engine_test {

using engine_fixture::make_engine;
using voice_fixture::hammer;
using voice_fixture::host_noise;
using voice_fixture::rotary;
using voice_fixture::seeded;
using voice_fixture::stages;
using voice_fixture::tine_modes;

inline blocks::Stages flat(float level) { return voice_fixture::flat_stage(level); }

inline scope::ScopeProfile vibrato(float hz = 5.0f, float depth = 12.0f) {
  return voice_fixture::one_modulator(hz, depth);
}

inline rhodes::TineProfile tine_profile(const blocks::NoiseBurst& burst = hammer()) {
  rhodes::TineProfile p = voice_fixture::plain_tine();
  p.hammer = burst;
  p.modulators = vibrato();
  return p;
}

inline ice::StringProfile strings_profile(const blocks::NoiseBurst& thump = seeded()) {
  ice::StringProfile p = voice_fixture::plain_strings();
  p.thump = thump;
  p.modulators = vibrato();
  p.detune_modulator = 0;
  return p;
}

inline instrument::InstrumentProfile string_modes() { return voice_fixture::detuned_string_modes(); }

// A one-mode organ voice, with a key click on mode 0 when a burst is given.
inline instrument::InstrumentProfile organ_modes(std::optional<blocks::NoiseBurst> click = std::nullopt) {
  instrument::InstrumentProfile p = modal_test::sine_profile();
  organ::VoiceProfile organ;
  if (click) organ.click = organ::Click{*click, 0, 1000.0, 0.0, 1.0f};
  p.organ = organ;
  return p;
}

inline VoiceParams note(double onset = 0.0, double pitch = 60.0) { return VoiceParams::with(pitch, onset, 1.0); }

// Admissions of the three families on a bus; the profiles must outlive the
// call only (construction copies them).
inline Result<std::size_t> admit_tine(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus,
                                      const rhodes::TineProfile& p, double onset = 0.0) {
  return e.admit(id, note(onset), vorn_base::TrackIndex{0}, bus, tine_modes(), std::nullopt, TineFamily{&p, 0.8});
}
inline Result<std::size_t> admit_strings(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus,
                                         const ice::StringProfile& p, double onset = 0.0) {
  return e.admit(id, note(onset, 55.0), vorn_base::TrackIndex{0}, bus, string_modes(), std::nullopt, StringsFamily{&p});
}
inline Result<std::size_t> admit_organ(InstrumentEngine& e, std::uint32_t id, std::uint64_t bus,
                                       std::optional<blocks::NoiseBurst> click,
                                       std::optional<std::uint32_t> destination = std::nullopt,
                                       std::uint64_t track = 0) {
  return e.admit(id, note(), vorn_base::TrackIndex{track}, bus, organ_modes(click), std::nullopt, {}, destination);
}

}  // namespace vorn_dsp::engine_test
