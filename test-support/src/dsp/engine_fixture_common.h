// The small pieces every engine fixture builds its voices from: the engine
// itself, two-stage and flat envelopes, the tine hammer and strings thump
// bursts with the host noise the tine bank renders from, and the tine and
// strings profiles before each fixture adds its own colour.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include "base/src/seed.h"
#include "dsp/engine/src/engine.h"

namespace vorn_dsp::engine_fixture {

inline std::unique_ptr<InstrumentEngine> make_engine(double rate = 48000.0) {
  auto e = InstrumentEngine::boxed(rate);
  if (!e) throw std::runtime_error("engine refused");
  return std::move(*e);
}

inline blocks::Stages stages(float peak, float last, double end) {
  blocks::Stages s;
  s.count = 2;
  s.from = 0.01f;
  s.to = {peak, last, 0.0f, 0.0f};
  s.end = {0.002, end, 0.0, 0.0};
  s.over = {0.002, end - 0.002, 0.0, 0.0};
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

inline std::vector<double> host_noise(const blocks::NoiseBurst& b, double rate) {
  std::vector<double> v(b.length(rate));
  vorn_base::XorShift32 g{12345};
  for (double& x : v) x = static_cast<double>(g.next() >> 8) / 16777216.0;
  return v;
}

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

// A plain kick pad: a low body and a short click.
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

}  // namespace vorn_dsp::engine_fixture
