// Small engines and family profiles for the start and command tests.
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "base/src/seed.h"
#include "dsp/src/engine.h"
#include "dsp/tests/modal_voice_support.h"

namespace vorn_dsp::start_test {

inline std::unique_ptr<InstrumentEngine> engine(double rate = 48000.0) {
  auto e = InstrumentEngine::boxed(rate);
  if (!e) throw std::runtime_error("engine refused");
  return std::move(*e);
}

inline VoiceParams note(double key, double onset = 0.0, double level = 1.0) {
  VoiceParams p = VoiceParams::with(key, onset, level);
  // Has to follow with(), which builds the whole parameter set; set earlier, the value would be
  // lost.
  p.values[1] = 0.8;  // velocity
  return p;
}

// Both tine() and tine_engine() take their burst from here, so the profile always matches the bank
// it is played on.
inline blocks::NoiseBurst hammer() {
  blocks::NoiseBurst b;
  b.seconds = 0.004;
  b.fade = blocks::Fade::power(2.0);
  b.random = blocks::Random::host();
  return b;
}

inline blocks::NoiseBurst thump() {
  blocks::NoiseBurst b;
  b.seconds = 0.01;
  b.fade = blocks::Fade::power(1.5);
  // The fixed seed keeps the thump the same in each run.
  b.random = blocks::Random::seeded(77);
  return b;
}

inline std::vector<double> host_noise(const blocks::NoiseBurst& b, double rate) {
  std::vector<double> v(b.length(rate));
  vorn_base::XorShift32 g{12345};
  // Keeps the top 24 bits and scales them into the range from 0 to just under 1: the largest
  // output, 0xFFFFFFFF, becomes 16777215 / 16777216.
  for (double& x : v) x = static_cast<double>(g.next() >> 8) / 16777216.0;
  return v;
}

inline blocks::Stages stages(float peak, float last, double end) {
  blocks::Stages s;
  s.count = 2;
  s.from = 0.01f;
  s.to = {peak, last, 0.0f, 0.0f};
  s.end = {0.002, end, 0.0, 0.0};
  // The first stage takes 2 ms and the second the rest: with an end of 0.3, as for the bell, it
  // lasts 0.298.
  s.over = {0.002, end - 0.002, 0.0, 0.0};
  return s;
}

inline rhodes::TineProfile tine() {
  rhodes::TineProfile p;
  p.hammer = hammer();
  p.attack = 0.002;
  p.release = 0.2;
  p.ratios = {1.0, 1.0, 1.0, 7.0};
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
  p.lowpass = {9000.0, 0.5, 0.0};
  p.level = 0.5f;
  return p;
}

inline percussion::PadParams kick() {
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

// Only the key and the choke group vary. The sound is kick() for every pad, so drum(42) differs
// from drum(36) in how it is addressed, not in its pad parameters.
inline percussion_voice::PercussionProfile drum(std::uint8_t pad = 36, std::uint8_t choke = 0) {
  percussion_voice::PercussionProfile p;
  p.attack = 0.001;
  p.level = 0.9;
  p.release = 2.0;
  p.velocity = 0.7;
  p.pad = kick();
  p.key = pad;
  p.choke = choke;
  return p;
}

// Describes a single key, midi 60, so notes played on these tables should stay at middle C.
inline resonator_piano::Tables piano_tables() {
  resonator_piano::Key k;
  k.midi = 60;
  for (int i = 0; i < 3; ++i) {
    resonator_piano::Partial p;
    // Gives the first three harmonics: 261.6, 523.2 and 784.8 Hz.
    p.hz = 261.6f * static_cast<float>(i + 1);
    p.level_db = -6.0f;
    p.strings = {{0.0f, 3.0f, 1.0f, 0.0f}};
    k.partials.push_back(p);
  }
  k.knock.modes = {{700.0f, -20.0f, 0.05f, 1.0f}};
  k.knock.noise = {{3000.0f, -30.0f, 0.02f, 1.0f}};
  k.knock.pulse_s = 0.002f;
  auto t = resonator_piano::Tables::make({k}, 0.5f);
  // Tables are checked when made; throwing here stops a test before it can use a refused set.
  if (!t) throw std::runtime_error("tables refused");
  return std::move(*t);
}

inline piano::SampledProfile sampled(std::size_t layers = 1) {
  piano::SampledProfile p;
  // Two layers are filled in whatever the count says, so pass 1 or 2; with 1, the second entry
  // lies beyond the count.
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
  // The mask from sine_profile stays as it is, so mode 0 remains the only one enabled.
  p.modes[0].waveform = waveform;
  return p;
}

// Eight table strings and the thump noise.
inline instrument::InstrumentProfile string_modes() {
  instrument::InstrumentProfile p;
  for (std::size_t i = 0; i < 8; ++i) p.modes[i] = {1.0, 0.5, 0.0, 4.0, 0.0, 0.0, 0.0f, 1, 0};
  p.modes[8] = {1.0, 0.2, 0.0, 0.1, 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  // Bits 0 to 7 enable the strings and bit 8 the thump.
  p.mode_mask = 0x1FF;
  return p;
}

inline ice::StringProfile strings() {
  // One constant level of 0.2 serves as both the partial level and the amplitude below.
  blocks::Stages flat;
  flat.count = 1;
  flat.from = 0.2f;
  flat.to = {0.2f, 0.0f, 0.0f, 0.0f};
  flat.end = {1.0, 0.0, 0.0, 0.0};
  flat.over = {1.0, 0.0, 0.0, 0.0};
  ice::StringProfile p;
  p.thump = thump();
  p.strings = {ice::StringPair{0.5f, 0.3f}, ice::StringPair{0.4f, 0.2f}, ice::StringPair{0.3f, 0.0f}};
  p.partial_level = flat;
  p.thump_lowpass = {1200.0, 0.0, 0.0};
  p.amp = flat;
  p.high_shelf = {6000.0, 0.0, -2.0};
  p.highpass = {40.0, 0.0, 0.0};
  p.body_level = 0.3f;
  p.thump_level = 0.6f;
  return p;
}

// An engine with the tine bank prepared.
inline std::unique_ptr<InstrumentEngine> tine_engine(double rate = 48000.0) {
  auto e = engine(rate);
  // The noise must come from the same burst and the same rate as the engine, since its length
  // depends on both: 4 ms at 48 kHz is about 192 values.
  const auto noise = host_noise(hammer(), rate);
  if (e->prepare_tine(noise, hammer()) != status_success) throw std::runtime_error("tine bank refused");
  return e;
}

}  // namespace vorn_dsp::start_test
