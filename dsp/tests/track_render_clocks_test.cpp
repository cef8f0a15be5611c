#include "dsp/src/track_render/clocks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

using namespace vorn_dsp::track_render::clocks;
namespace organ = vorn_dsp::organ;
namespace scope = vorn_dsp::scope;

namespace {

constexpr double rate = 48000.0;

TEST(TrackClocks, CreateGivesZeroedFramesAndNoInputs) {
  const Clocks c = Clocks::create(256);
  EXPECT_EQ(c.frame_capacity(), 256u);
  EXPECT_EQ(c.tonewheel_frames().size(), 256u * 182u);
  EXPECT_FALSE(c.tonewheel_frames_valid());
  for (const Bus& b : c.buses()) {
    EXPECT_EQ(b.drawbar_frames.size(), 256u * 9u);
    EXPECT_EQ(b.wave_frames.size(), 256u);
    EXPECT_EQ(b.scope.block_frames.size(), 512u);
    EXPECT_FALSE(b.scope_present || b.drawbars_present || b.wave_present);
  }
  const Inputs in = c.inputs(3, 0);
  EXPECT_EQ(in.scope, nullptr);
  EXPECT_FALSE(in.drawbar_frames || in.wave_frames || in.tonewheel_frames);
  EXPECT_EQ(in.frame_capacity, 256u);
}

// The engine's side of one test: per-bus clock state, the wheels and the
// scopes, advanced block by block.
struct Engine {
  std::array<BusState, bus_count> buses{};
  organ::Wheels wheels = organ::Wheels::create(rate);
  std::array<scope::Scope, bus_count> scopes{};
  vorn_dsp::waveform::WaveTable sine = std::move(*vorn_dsp::waveform::WaveTable::canonical_sine(rate));
  std::uint64_t frame = 0;

  void prepare(Clocks& c, std::size_t frames, bool organ = true) {
    const Block block{frame, frames, rate, organ ? &wheels : nullptr, &sine, buses};
    VORN_EXPECT_NO_ALLOC(c.prepare(block));
    frame += frames;
  }
};

scope::ScopeProfile two_lfos() {
  scope::ScopeProfile p;
  p.count = 2;
  p.modulators[0].terms = {scope::Term{5.0f, 0.5f}, scope::Term{0.3f, 0.1f}};
  p.modulators[0].term_count = 2;
  p.modulators[1].terms[0] = scope::Term{1.7f, 2.0f};
  return p;
}

TEST(TrackClocks, InputsPreferTheTrackBusAndLendOnlyTheOwnScope) {
  Engine e;
  e.buses[4].drawbars_on = true;
  e.buses[4].wave_on = true;
  e.buses[21].drawbars_on = true;   // track 0: drawbars only
  e.buses[22].scope = &e.scopes[22];  // track 1: a scope only
  e.buses[23].wave_on = true;       // track 2: a wave only
  e.buses[4].drawbar_setting.fill(0.4f);
  e.buses[21].drawbar_setting.fill(0.9f);
  Clocks c = Clocks::create(256);
  e.prepare(c, 256, false);
  const Bus& own = c.buses()[4];
  struct Case {
    std::size_t track;
    const Bus* drawbars;
    const Bus* wave;
  };
  const Case cases[] = {
      {0, &c.buses()[21], &own},   // the track's drawbars, the own wave
      {1, &own, &own},             // the track lends its scope to nobody
      {2, &own, &c.buses()[23]},
      {6, &own, &own},             // routed to no track
      {200, &own, &own},
  };
  for (const Case& k : cases) {
    const Inputs in = c.inputs(4, k.track);
    EXPECT_EQ(in.scope, nullptr) << "track " << k.track;
    ASSERT_TRUE(in.drawbar_frames && in.wave_frames) << "track " << k.track;
    EXPECT_EQ(in.drawbar_frames->data(), k.drawbars->drawbar_frames.data()) << "track " << k.track;
    EXPECT_EQ(in.wave_frames->data(), k.wave->wave_frames.data()) << "track " << k.track;
    EXPECT_FALSE(in.tonewheel_frames);
  }
  const Inputs bare = c.inputs(5, 6);
  EXPECT_FALSE(bare.drawbar_frames || bare.wave_frames);
  const Inputs with_scope = c.inputs(22, 6);
  EXPECT_EQ(with_scope.scope, &c.buses()[22].scope);
}

TEST(TrackClocks, PrepareFillsWheelsDrawbarsAndWave) {
  Engine e;
  BusState& bus = e.buses[7];
  bus.drawbars_on = true;
  bus.drawbar_level = {0, 0, 0, 0, 0, 0, 0, 0, 1};
  bus.drawbar_setting = {1, 0.5f, 0, 0, 0, 0, 0, 0, 0};
  bus.wave_on = true;
  bus.wave_rate = 6.0;
  bus.wave_depth = 0.25f;
  Clocks c = Clocks::create(256);
  organ::Wheels reference = organ::Wheels::create(rate);
  e.prepare(c, 200);

  ASSERT_TRUE(c.tonewheel_frames_valid());
  const Inputs in = c.inputs(7, 6);
  ASSERT_TRUE(in.tonewheel_frames);
  for (std::size_t f = 0; f < 200; ++f) {
    reference.advance();
    const float* frame = in.tonewheel_frames->data() + f * tonewheel_frame;
    for (std::size_t w = 0; w < organ::wheel_count; ++w) {
      ASSERT_EQ(frame[w], reference.value()[w]) << "frame " << f << ", wheel " << w;
      ASSERT_EQ(frame[organ::wheel_count + w], reference.leak()[w]) << "frame " << f << ", wheel " << w;
    }
  }

  // A 10 ms glide: after n frames the distance left is (1 − c)^n.
  const double coef = 1.0 - std::exp(-1.0 / (0.01 * rate));
  for (const std::size_t f : {0u, 99u, 199u}) {
    const double left = std::pow(1.0 - coef, static_cast<double>(f + 1));
    const float* bars = in.drawbar_frames->data() + f * drawbar_count;
    EXPECT_NEAR(bars[0], 1.0 - left, 1e-5) << "frame " << f;
    EXPECT_NEAR(bars[1], 0.5 * (1.0 - left), 1e-5) << "frame " << f;
    EXPECT_NEAR(bars[8], left, 1e-5) << "frame " << f;
    EXPECT_EQ(bars[2], 0.0f);
  }
  EXPECT_EQ(e.buses[7].drawbar_level[0], (*in.drawbar_frames)[199 * drawbar_count]);

  for (const std::size_t f : {0u, 50u, 199u}) {
    const double phase = 6.0 * static_cast<double>(f + 1) / rate;
    EXPECT_NEAR((*in.wave_frames)[f], (0.5 - 0.5 * std::cos(2 * M_PI * phase)) * 0.25, 1e-6) << "frame " << f;
  }

  // A block without the organ marks the tonewheel frames absent.
  e.prepare(c, 10, false);
  EXPECT_FALSE(c.tonewheel_frames_valid());
  EXPECT_FALSE(c.inputs(7, 6).tonewheel_frames);
}

TEST(TrackClocks, BlocksSplitAnyWayGiveTheSameFrames) {
  // Wheels, glides, waves and scopes run on across block boundaries: 2 × 128
  // frames equal one block of 256, bit for bit.
  const auto setup = [](Engine& e) {
    for (std::size_t b = 0; b < bus_count; b += 4) {
      e.buses[b].drawbars_on = true;
      e.buses[b].drawbar_setting.fill(0.7f);
      e.buses[b].wave_on = true;
      e.buses[b].wave_rate = 300.0 + static_cast<double>(b);
      e.buses[b].wave_depth = 1.0f;
      e.scopes[b] = scope::Scope(two_lfos());
      e.buses[b].scope = &e.scopes[b];
    }
  };
  Engine whole, split;
  setup(whole);
  setup(split);
  Clocks a = Clocks::create(256);
  Clocks b = Clocks::create(256);
  whole.prepare(a, 256);
  split.prepare(b, 128);
  std::vector<float> wheels(b.tonewheel_frames().begin(), b.tonewheel_frames().begin() + 128 * tonewheel_frame);
  std::vector<float> bars(b.buses()[8].drawbar_frames.begin(), b.buses()[8].drawbar_frames.begin() + 128 * 9);
  std::vector<float> wave(b.buses()[8].wave_frames.begin(), b.buses()[8].wave_frames.begin() + 128);
  split.prepare(b, 128);
  wheels.insert(wheels.end(), b.tonewheel_frames().begin(), b.tonewheel_frames().begin() + 128 * tonewheel_frame);
  bars.insert(bars.end(), b.buses()[8].drawbar_frames.begin(), b.buses()[8].drawbar_frames.begin() + 128 * 9);
  wave.insert(wave.end(), b.buses()[8].wave_frames.begin(), b.buses()[8].wave_frames.begin() + 128);
  EXPECT_EQ(vorn_test::first_difference<float>(wheels, a.tonewheel_frames()), std::nullopt);
  EXPECT_EQ(vorn_test::first_difference<float>(bars, a.buses()[8].drawbar_frames), std::nullopt);
  EXPECT_EQ(vorn_test::first_difference<float>(wave, a.buses()[8].wave_frames), std::nullopt);

  // The second half's scope reads back across its start into the first half.
  const scope::Read* whole_scope = a.inputs(8, 6).scope;
  const scope::Read* split_scope = b.inputs(8, 6).scope;
  ASSERT_NE(whole_scope, nullptr);
  ASSERT_NE(split_scope, nullptr);
  for (std::uint64_t f = 128; f < 256; ++f) {
    for (std::size_t ch = 0; ch < 2; ++ch) {
      ASSERT_EQ(split_scope->at(ch, f), whole_scope->at(ch, f)) << "frame " << f << ", channel " << ch;
      ASSERT_EQ(split_scope->at(ch, f - 128), whole_scope->at(ch, f - 128)) << "frame " << f - 128;
    }
  }
  EXPECT_NE(split_scope->at(0, 127), 0.0f);
}

TEST(TrackClocks, ScopeBlockSeamBetweenHistoryAndBlock) {
  ScopeBlock s(4);
  s.block_start = 1000;
  s.frames = 4;
  s.history[0][999 % 128] = -1.0f;
  s.history[1][999 % 128] = -2.0f;
  s.history[0][872 % 128] = -3.0f;
  s.block_frames = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
  EXPECT_EQ(s.at(0, 999), -1.0f);
  EXPECT_EQ(s.at(1, 999), -2.0f);
  EXPECT_EQ(s.at(0, 872), -3.0f);
  EXPECT_EQ(s.at(0, 1000), 1.0f);
  EXPECT_EQ(s.at(1, 1000), 2.0f);
  EXPECT_EQ(s.at(1, 1003), 8.0f);
  EXPECT_DEATH(s.at(0, 1004), "scope frame inside the block");
  EXPECT_DEATH(s.at(2, 1000), "scope channel");
}

}  // namespace
