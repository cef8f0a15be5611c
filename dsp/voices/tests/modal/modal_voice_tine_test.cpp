/*
 * Renders, stops, bends and releases a ModalVoice that carries a tine part. Both tests start from
 * a Fixture, which makes the noise bank, the profile and then a voice at note 60 starting at time
 * 0. Frames are drawn one by one with the bank's tables and delay line, and the checks then read
 * the voice's state, its modes' end times and its tine sources.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/src/frames.h"
#include "base/src/seed.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/dsp/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"

namespace vorn_dsp {
namespace {

using modal_test::build;

constexpr double rate = 48000.0;

// Two stages: 2 ms from 0.01 to `peak`, then on to `last` at `end`. `s.end` holds times from the
// start and `s.over` the lengths, so an end of 2.0 gives ends 0.002 and 2.0 and lengths 0.002 and
// 1.998. `end` must lie beyond 0.002, or the second length is not positive.
blocks::Stages stages(float peak, float last, double end) {
  blocks::Stages s;
  s.count = 2;
  s.from = 0.01f;
  s.to = {peak, last, 0.0f, 0.0f};
  s.end = {0.002, end, 0.0, 0.0};
  s.over = {0.002, end - 0.002, 0.0, 0.0};
  return s;
}

rhodes::NoiseBurst burst() {
  rhodes::NoiseBurst b;
  b.seconds = 0.004;
  b.fade = blocks::Fade::power(2.0);
  b.random = blocks::Random::host();
  return b;
}

rhodes::TineProfile tine_profile() {
  rhodes::TineProfile p;
  p.hammer = burst();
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

instrument::InstrumentProfile tine_modes() {
  instrument::InstrumentProfile p;
  // Mode 3 alone has ratio 7, so the bell check cannot pass on another mode's frequency.
  const double ratios[] = {1.0, 1.0, 1.0, 7.0, 1.0, 0.5};
  for (std::size_t i = 0; i < 6; ++i) p.modes[i] = {ratios[i], 1.0, 0.0, 2.0, 0.0, 0.0, 0.0f, 255, 0};
  p.mode_mask = 0x3f;
  p.release = 0.2;
  return p;
}

rhodes::Bank make_bank() {
  const auto b = burst();
  std::vector<double> noise(b.length(rate));
  vorn_base::XorShift32 g{12345};
  // A 32-bit draw shifted by 8 keeps 24 bits; divided by 2^24 it lies in [0, 1). The fixed seed
  // gives every run the same noise.
  for (double& x : noise) x = static_cast<double>(g.next() >> 8) / 16777216.0;
  auto bank = rhodes::Bank::create(1, noise, b, rate);
  EXPECT_TRUE(bank);
  return std::move(*bank);
}

// Built in place: the voice points into its parts.
struct Fixture {
  // Members are built in this order, and the voice takes `parts` and the address of `profile`, so
  // it must stay last.
  rhodes::Bank bank = make_bank();
  rhodes::TineProfile profile = tine_profile();
  modal_test::Parts parts;
  ModalVoice voice = build(parts, tine_modes(), 60.0, 0.0, rate, TineFamily{&profile, 0.8});
};

TEST(ModalVoiceTine, RendersAndStopsOnceWithinEightMilliseconds) {
  Fixture f;
  ASSERT_TRUE(f.voice.tine);
  EXPECT_EQ(f.voice.tine->sources[rhodes::Bell].frequency, static_cast<double>(f.voice.modes[3].frequency));
  const auto tables = f.bank.tables();
  float loudest = 0.0f;
  // 4800 frames are 0.1 s, so the stop at 0.1 falls right after the last rendered frame.
  VORN_EXPECT_NO_ALLOC({
    for (std::uint64_t n = 0; n < 4800; ++n) {
      const auto s = f.voice.sample_tine(n, rate, tables, f.bank.delay(0), nullptr);
      ASSERT_TRUE(s);
      loudest = std::max(loudest, std::fabs(s->left));
    }
  });
  EXPECT_GT(loudest, 1e-3f);
  f.voice.stop(0.1);
  EXPECT_EQ(f.voice.state, 2);
  EXPECT_DOUBLE_EQ(f.voice.modes[0].end_time, 0.108);
  EXPECT_EQ(f.voice.tine->sources[0].stop_frame, vorn_base::frame_of(0.108, rate));
  // Had this stop counted, the end would move to 0.208.
  f.voice.stop(0.2);
  EXPECT_DOUBLE_EQ(f.voice.modes[0].end_time, 0.108) << "a second stop of a tine voice changes nothing";
}

TEST(ModalVoiceTine, BendSkipsTheHammerAndReleaseEndsModesAfterTheRelease) {
  Fixture f;
  f.voice.pitch_bend(0, 1.0, rate);
  EXPECT_TRUE(f.voice.modes[0].pitch.moving || f.voice.modes[0].pitch.pending);
  EXPECT_FALSE(f.voice.modes[rhodes::Hammer].pitch.touched);
  EXPECT_TRUE(f.voice.tine->sources[rhodes::Tone].detune.touched);
  f.voice.release_note(0.5, 0.5);
  EXPECT_EQ(f.voice.state, 2);
  // Released at 0.5 with a release of 0.2, the mode must last at least 0.1 s beyond 0.7.
  EXPECT_GE(f.voice.modes[0].end_time, 0.5 + 0.2 + 0.1);
  EXPECT_TRUE(std::isinf(f.voice.end_time));
}

}  // namespace
}  // namespace vorn_dsp
