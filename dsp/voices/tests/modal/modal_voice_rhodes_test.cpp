#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/src/frame_of.h"
#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace vorn_dsp {
namespace {

using modal_test::build;

constexpr double rate = 48000.0;

rhodes::Bank make_bank() {
  const auto b = voice_fixture::hammer();
  auto bank = rhodes::Bank::create(1, voice_fixture::host_noise(b, rate), b, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(bank);
  return std::move(*bank);
}

// Built in place: the voice points into its parts.
struct Fixture {
  rhodes::Bank bank = make_bank();
  rhodes::TineProfile profile = voice_fixture::plain_tine();
  modal_test::Parts parts;
  ModalVoice voice = build(parts, voice_fixture::tine_modes(), 60.0, 0.0, rate, TineFamily{&profile, 0.8});
};

TEST(ModalVoiceRhodes, RendersAndStopsOnceWithinEightMilliseconds) {
  Fixture f;
  ASSERT_TRUE(f.voice.tine);
  EXPECT_EQ(f.voice.tine->sources[rhodes::Bell].frequency, static_cast<double>(f.voice.modes[3].frequency));
  const auto tables = f.bank.tables();
  float loudest = 0.0f;
  VORN_EXPECT_NO_ALLOC({
    for (std::uint64_t n = 0; n < 4800; ++n) {
      const auto s = f.voice.sample_tine(n, rate, tables, f.bank.delay(0), nullptr);
      ASSERT_TRUE(s);
      loudest = std::max(loudest, std::fabs(s->left));
    }
  });
  EXPECT_GT(loudest, 1e-3f);
  f.voice.stop(0.1);
  EXPECT_EQ(f.voice.state, vorn_dsp::VoiceState::Released);
  EXPECT_DOUBLE_EQ(f.voice.modes[0].end_time, 0.108);
  EXPECT_EQ(f.voice.tine->sources[0].stop_frame, vorn_base::frame_of(0.108, rate));
  f.voice.stop(0.2);
  EXPECT_DOUBLE_EQ(f.voice.modes[0].end_time, 0.108) << "a second stop of a tine voice changes nothing";
}

TEST(ModalVoiceRhodes, BendSkipsTheHammerAndReleaseEndsModesAfterTheRelease) {
  Fixture f;
  f.voice.pitch_bend(0, 1.0, rate);
  EXPECT_TRUE(f.voice.modes[0].pitch.moving || f.voice.modes[0].pitch.pending);
  EXPECT_FALSE(f.voice.modes[rhodes::Hammer].pitch.touched);
  EXPECT_TRUE(f.voice.tine->sources[rhodes::Tone].detune.touched);
  f.voice.release_note(0.5, 0.5);
  EXPECT_EQ(f.voice.state, vorn_dsp::VoiceState::Released);
  EXPECT_GE(f.voice.modes[0].end_time, 0.5 + 0.2 + 0.1);
  EXPECT_TRUE(std::isinf(f.voice.end_time));
}

}  // namespace
}  // namespace vorn_dsp
