#include <gtest/gtest.h>

#include <cmath>

#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/dsp/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

namespace vorn_dsp {
namespace {

using modal_test::build;

constexpr double rate = 48000.0;

blocks::Stages flat(float level) {
  blocks::Stages s;
  s.count = 1;
  s.from = level;
  s.to = {level, 0.0f, 0.0f, 0.0f};
  s.end = {1.0, 0.0, 0.0, 0.0};
  s.over = {1.0, 0.0, 0.0, 0.0};
  return s;
}

blocks::NoiseBurst thump() {
  blocks::NoiseBurst b;
  b.seconds = 0.01;
  b.fade = blocks::Fade::power(1.5);
  b.random = blocks::Random::seeded(77);
  return b;
}

ice::StringProfile strings() {
  ice::StringProfile p;
  p.thump = thump();
  p.strings = {ice::StringPair{0.5f, 0.3f}, ice::StringPair{0.4f, 0.2f}, ice::StringPair{0.3f, 0.0f}};
  p.partial_level = flat(0.2f);
  p.thump_lowpass = {1200.0, 0.0, 0.0};
  p.amp = flat(1.0f);
  p.high_shelf = {6000.0, 0.0, -2.0};
  p.highpass = {40.0, 0.0, 0.0};
  p.body_level = 0.3f;
  p.thump_level = 0.6f;
  return p;
}

instrument::InstrumentProfile string_modes() {
  instrument::InstrumentProfile p;
  for (std::size_t i = 0; i < 8; ++i) {
    p.modes[i] = {1.0 + 0.001 * static_cast<double>(i), 1.0, 0.01, 3.0, 0.0, 0.0, 0.0f,
                  static_cast<std::uint8_t>(i % 2 ? 2 : 3), 0};
  }
  p.modes[8] = {1.0, 1.0, 0.0, 3.0, 0.0, 0.0, 0.0f, instrument::computed_sine, 0};
  p.mode_mask = 0x1ff;
  p.lowpass_cutoff = 8000.0;
  return p;
}

TEST(ModalVoiceIce, StringVoiceMixesItsSourcesAndThumpRepeatably) {
  auto bank = ice::Bank::create(thump(), rate);
  ASSERT_TRUE(bank);
  auto saw = waveform::WaveTable::create(waveform::Waveform::Saw, rate);
  auto triangle = waveform::WaveTable::create(waveform::Waveform::Triangle, rate);
  RenderContext ctx;
  ctx.rate = rate;
  ctx.strings = &*bank;
  ctx.strings_burst = bank->samples();
  ctx.wave_tables[2] = &*saw;
  ctx.wave_tables[3] = &*triangle;
  const auto profile = strings();
  std::array<std::vector<float>, 2> runs;
  for (auto& run : runs) {
    modal_test::Parts parts;
    ModalVoice v = build(parts, string_modes(), 55.0, 0.001, rate, IceFamily{&profile});
    ASSERT_TRUE(v.ice);
    run.assign(4800, 0.0f);
    VORN_EXPECT_NO_ALLOC({
      for (std::uint64_t n = 0; n < 4800; ++n) {
        if (n == 1000) v.pitch_bend(n, 1.0, rate);
        run[n] = v.sample(n, ctx).left;
      }
    });
  }
  const auto diff = vorn_test::first_difference<float>(runs[0], runs[1]);
  EXPECT_FALSE(diff) << "first difference at frame " << *diff;
  float loudest = 0.0f;
  for (const float x : runs[0]) loudest = std::max(loudest, std::fabs(x));
  EXPECT_GT(loudest, 1e-3f);
  EXPECT_TRUE(std::isfinite(loudest));
}

TEST(ModalVoiceIce, FamilyWithoutProfileIsRefused) {
  ModalVoice v = ModalVoice::idle(rate);
  EXPECT_EQ(ModalVoice::construct_into(v, VoiceParams::with(60.0, 0.0, 1.0), 0, string_modes(), IceFamily{},
                                       rate, 0.0),
            to_status(Error::InvalidParameter));
}

}  // namespace
}  // namespace vorn_dsp
