// Small engines and family profiles for the start and command tests.
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_fixture_common.h"
#include "test-support/src/voices/modal_voice_support.h"

namespace vorn_dsp::start_test {

// Supplies the start and command tests with engines, notes and profiles for several voice
// families. engine() prepares no bank, while tine_engine() builds on it and prepares the tine
// bank; both throw std::runtime_error on a refusal, so a test stops there instead of running on a
// half-made engine. The profile builders return fresh values that a test may alter before it
// starts a voice.
inline std::unique_ptr<InstrumentEngine> engine(double rate = 48000.0) { return engine_fixture::make_engine(rate); }

inline VoiceParams note(double key, double onset = 0.0, double level = 1.0) {
  VoiceParams p = VoiceParams::with(key, onset, level);
  // Independent of level: note(60, 0, 0.3) has level 0.3 and still velocity 0.8.
  p.velocity = 0.8;  // velocity
  return p;
}

inline blocks::NoiseBurst hammer() { return voice_fixture::hammer(); }
inline blocks::NoiseBurst thump() { return voice_fixture::seeded(); }

using voice_fixture::host_noise;
using voice_fixture::stages;

inline rhodes::TineProfile tine() {
  rhodes::TineProfile p = voice_fixture::plain_tine();
  p.ratios = {1.0, 1.0, 1.0, 7.0};
  p.lowpass = {9000.0, 0.5, 0.0};
  return p;
}

inline percussion::PadParams kick() { return voice_fixture::plain_kick(); }

inline percussion_voice::PercussionProfile drum(std::uint8_t pad = 36, std::uint8_t choke = 0) {
  percussion_voice::PercussionProfile p;
  p.attack = 0.001;
  p.level = 0.9;
  p.release = 2.0;
  p.velocity = 0.7;
  p.pad = kick();
  // pad sets the key alone and the sound stays the kick, so drum(42) is a kick on key 42.
  p.key = pad;
  p.choke = choke;
  return p;
}

inline resonator_piano::Tables piano_tables() { return voice_fixture::middle_c_tables(true); }

inline piano::SampledProfile sampled(std::size_t layers = 1) {
  piano::SampledProfile p;
  // Pass 1 or 2: both layers are filled below whatever the count, and sampled(1) counts just one
  // of them.
  p.layer_count = layers;
  p.layers = {piano::Layer{1.0, 7}, piano::Layer{0.5, 11}};
  p.root = 60;
  p.attack = 0.002;
  p.level = 0.8;
  p.release = 0.4;
  p.cutoff = 12000.0;
  p.lowpass_q = 1.5;
  return p;
}

// A modal profile with one enabled mode of the given waveform.
inline instrument::InstrumentProfile plain(std::uint8_t waveform = instrument::computed_sine) {
  instrument::InstrumentProfile p = modal_test::sine_profile();
  p.modes[0].waveform = waveform;
  return p;
}

// Eight table strings and the thump noise.
inline instrument::InstrumentProfile string_modes() {
  instrument::InstrumentProfile p;
  for (std::size_t i = 0; i < 8; ++i) p.modes[i] = {1.0, 0.5, 0.0, 4.0, 0.0, 0.0, 0.0f, 1, 0};
  p.modes[8] = {1.0, 0.2, 0.0, 0.1, 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  // The nine low bits: 0 to 7 for the strings, 8 for the thump.
  p.mode_mask = 0x1FF;
  return p;
}

inline ice::StringProfile strings() {
  ice::StringProfile p = voice_fixture::plain_strings();
  p.amp = voice_fixture::flat_stage(0.2f);
  return p;
}

// An engine with the tine bank prepared.
inline std::unique_ptr<InstrumentEngine> tine_engine(double rate = 48000.0) {
  auto e = engine(rate);
  // The noise length follows from the burst and the rate, so both must match what the engine and
  // prepare_tine are given.
  const auto noise = host_noise(hammer(), rate);
  if (e->prepare_tine(noise, hammer()) != status_success) throw std::runtime_error("tine bank refused");
  return e;
}

}  // namespace vorn_dsp::start_test
