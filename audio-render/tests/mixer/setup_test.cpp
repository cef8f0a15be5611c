/*
 * Checks the values the render mixer starts from and the sound it gives once prepared. The
 * conversion tests hand over strips, rates or a track index and compare the results with fixed
 * numbers. The prepare tests build a mixer, feed it frames one at a time and read the main mix and
 * the output separately. A prepared mixer starts muted, so a test that listens to the output must
 * first unmute it.
 */
#include "audio-render/src/mixer/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace rm = vorn_audio_render::mixer;
namespace cm = vorn_core::mixer;
using vorn_dsp::biquad::FilterType;

namespace {

// Level is in decibels, and an empty pan stands for a strip without one. The three band gains are
// fixed and all different, so a mix-up of their order shows.
cm::Strip track_at(double level, std::optional<double> pan = 0.0) { return cm::Strip{pan, level, 1.0, -2.0, 3.0}; }

}  // namespace

TEST(RenderMixer, BandsConvertFromTheCoreTable) {
  const auto bands = rm::strip_bands();
  const std::array<std::tuple<double, double, FilterType>, 3> expected{{
      {120.0, 1.0, FilterType::Lowshelf},
      {1000.0, 0.8, FilterType::Peaking},
      {6000.0, 1.0, FilterType::Highshelf},
  }};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bands[i].frequency, std::get<0>(expected[i])) << i;
    EXPECT_EQ(bands[i].q, std::get<1>(expected[i])) << i;
    EXPECT_EQ(bands[i].type, std::get<2>(expected[i])) << i;
  }
  // The numeric values are pinned too, so reordering the enumerators fails here even when the
  // names still match.
  EXPECT_EQ(static_cast<int>(FilterType::Lowshelf), 3);
  EXPECT_EQ(static_cast<int>(FilterType::Highshelf), 4);
  EXPECT_EQ(static_cast<int>(FilterType::Peaking), 5);
}

TEST(RenderMixer, PrepareBuildsAMutedMixerWithInputZeroActive) {
  const rm::BusProfiles profiles{};
  auto mixer = rm::prepare({48000.0}, 1234, profiles, true, true, {});
  ASSERT_TRUE(mixer) << mixer.error();
  EXPECT_EQ(mixer->track_count(), 6u);
  EXPECT_EQ(mixer->clock(), 1234u);
  EXPECT_EQ(mixer->volume(), 0.85);
  ASSERT_EQ(mixer->order().size(), 1u);
  EXPECT_EQ(mixer->order()[0], 0u);
  for (std::size_t b = 21; b <= 26; ++b) {
    EXPECT_EQ(mixer->bus(b).chain, nullptr) << b;
    EXPECT_EQ(mixer->bus(b).profile.compressor.attack, 0.003f) << b;
  }
  // Muted: the main mix carries the input, the output stays silent.
  vorn_dsp::mixer::Processed out{};
  // Runs 4800 frames, 0.1 s at 48 kHz, and judges the last one.
  for (int i = 0; i < 4800; ++i) out = mixer->process_with_monitor({0.5f, 0.5f}, {}, {}).value();
  EXPECT_NE(out.main, (vorn_base::Frame{}));
  EXPECT_EQ(out.output, (vorn_base::Frame{}));

  EXPECT_TRUE(rm::prepare({44100.0}, 0, profiles, false, false, {}));
  const auto refused = rm::prepare({7999.0}, 0, profiles, true, true, {});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().empty());
}

// The first two mixers at a rate build the room (the second keeps it), the
// later ones copy it: all of them sound the same, the room's tail included.
TEST(RenderMixer, RepeatedPreparesSoundTheSame) {
  const rm::BusProfiles profiles{};
  for (const std::uint32_t rate : {32000u, 44100u}) {
    std::vector<std::vector<float>> outs;
    for (int k = 0; k < 3; ++k) {
      auto mixer = rm::prepare({static_cast<double>(rate)}, 0, profiles, true, false, {});
      ASSERT_TRUE(mixer) << mixer.error();
      // Without this the outputs would be silent and the comparison below would pass on zeros.
      mixer->set_muted(false);
      ASSERT_TRUE(mixer->activate(6, 0));
      std::vector<float> out;
      std::uint32_t s = 5;
      // A burst of noise, then the room's tail past its 2.4 s.
      for (std::uint32_t n = 0; n < rate * 5 / 2; ++n) {
        s = s * 1664525u + 1013904223u;
        // The top 24 bits of the generator fit a float exactly and give noise from -0.5 up to just
        // under 0.5. The seed restarts at 5 for each mixer, so the three get the same burst: 3200
        // frames at 32 kHz, 4410 at 44.1 kHz.
        const float x = n < rate / 10 ? static_cast<float>(s >> 8) / 16777216.0f - 0.5f : 0.0f;
        ASSERT_TRUE(mixer->add(6, 0, {x, 0.5f * x}));
        const auto f = mixer->process_with_monitor({}, {}, {});
        ASSERT_TRUE(f);
        out.insert(out.end(), {f->output[0], f->output[1]});
      }
      outs.push_back(std::move(out));
    }
    EXPECT_GT(std::abs(outs[0][2 * (rate * 2)]), 0.0f) << rate << ": the room's tail sounds at 2 s";
    for (std::size_t k = 1; k < outs.size(); ++k) {
      // The index counts interleaved samples, and it equals the size when nothing differs.
      const auto at = std::ranges::mismatch(outs[0], outs[k]).in1 - outs[0].begin();
      EXPECT_EQ(static_cast<std::size_t>(at), outs[0].size()) << rate << ": prepare " << k << " differs at sample " << at;
    }
  }
}

TEST(RenderMixer, StripParametersTakeTheFirstSevenStrips) {
  // Gain is 10^(dB/20), so 6 dB gives about 1.995. At -60 dB and below it is exactly 0 rather than
  // 0.001, while -59 dB still passes. The eighth strip lies past the seven that are read.
  std::vector<cm::Strip> strips{track_at(-60.0), track_at(0.0, -0.5), track_at(6.0), track_at(-6.0),
                                track_at(-80.0), track_at(-59.0),     track_at(0.0, std::nullopt),
                                track_at(3.0)};
  const auto p = rm::strip_parameters(strips);
  EXPECT_EQ(p[0].level, 0.0);
  EXPECT_EQ(p[1].level, 1.0);
  EXPECT_EQ(p[1].pan, -0.5);
  EXPECT_NEAR(p[2].level, 1.9952623149688795, 1e-15);
  EXPECT_NEAR(p[3].level, 0.5011872336272722, 1e-15);
  EXPECT_EQ(p[4].level, 0.0);
  EXPECT_GT(p[5].level, 0.0);
  EXPECT_EQ(p[6].pan, 0.0);
  EXPECT_EQ(p[6].level, 1.0);
  for (const auto& s : p) {
    EXPECT_EQ(s.band1_db, 1.0);
    EXPECT_EQ(s.band2_db, -2.0);
    EXPECT_EQ(s.band3_db, 3.0);
  }
}

TEST(RenderMixerDeath, FewerThanSevenStripsStop) {
  const std::vector<cm::Strip> six(6, track_at(0.0));
  // Six strips are one short, and the call must end the process with this message.
  EXPECT_DEATH(rm::strip_parameters(six), "six track strips and the master");
}

TEST(RenderMixer, MonitorLatencyIsLookAheadPlusOutput) {
  const std::array<std::pair<std::uint32_t, std::uint64_t>, 6> cases{{
      {48000, 351}, {44100, 324}, {96000, 687}, {192000, 1230}, {7999, 0}, {0, 0},
  }};
  for (const auto& [rate, frames] : cases) EXPECT_EQ(rm::monitor_latency_frames(rate), frames) << rate;
}

TEST(RenderMixer, SpectrumRequest) {
  EXPECT_EQ(rm::spectrum_request(true, 3), 3u);
  EXPECT_EQ(rm::spectrum_request(true, 6), 6u);
  // Index 6 is the last one passed through; 7, or a request switched off, gives the largest 32-bit
  // value.
  EXPECT_EQ(rm::spectrum_request(true, 7), 0xFFFFFFFFu);
  EXPECT_EQ(rm::spectrum_request(false, 3), 0xFFFFFFFFu);
}
