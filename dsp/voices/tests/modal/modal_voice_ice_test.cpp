#include <gtest/gtest.h>

#include <cmath>

#include "dsp/voices/src/modal/modal_voice.h"
#include "test-support/src/voices/modal_voice_support.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace vorn_dsp {
namespace {

using modal_test::build;

constexpr double rate = 48000.0;

TEST(ModalVoiceIce, StringVoiceMixesItsSourcesAndThumpRepeatably) {
  auto bank = ice::Bank::create(voice_fixture::seeded(), vorn_base::ProcessSpec{rate});
  ASSERT_TRUE(bank);
  auto saw = waveform::WaveTable::create(waveform::Waveform::Saw, vorn_base::ProcessSpec{rate});
  auto triangle = waveform::WaveTable::create(waveform::Waveform::Triangle, vorn_base::ProcessSpec{rate});
  RenderContext ctx;
  ctx.rate = rate;
  ctx.strings = &*bank;
  ctx.strings_burst = bank->samples();
  ctx.wave_tables[2] = &*saw;
  ctx.wave_tables[3] = &*triangle;
  const auto profile = voice_fixture::plain_strings();
  std::array<std::vector<float>, 2> runs;
  for (auto& run : runs) {
    modal_test::Parts parts;
    ModalVoice v = build(parts, voice_fixture::detuned_string_modes(), 55.0, 0.001, rate, StringsFamily{&profile});
    ASSERT_TRUE(v.strings);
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
  ModalVoice v = ModalVoice::idle(vorn_base::ProcessSpec{rate});
  EXPECT_EQ(ModalVoice::construct_into(v, VoiceParams::with(60.0, 0.0, 1.0), 0, voice_fixture::detuned_string_modes(),
                                       StringsFamily{}, vorn_base::ProcessSpec{rate}, 0.0),
            to_status(Error::InvalidParameter));
}

}  // namespace
}  // namespace vorn_dsp
