/*
 * Checks a two-band tremolo whose low and high bands dip by separate depths, with a phase lead on
 * the right channel and a rate that glides. In per-bar mode the block leaves the audio alone and
 * only publishes phase, rate and depth through bar_motor. Most tests use a rate of 1 Hz or render
 * one second, so that a frame index converts directly to a phase.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/chain/src/block.h"
#include "dsp/chain/src/motor.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::motor::Motor;
using namespace vorn_test::chain_block;

struct Settings {
  double rate = 4.5;
  double depth = 0.5;
  double crossover = 1400.0;
  double upper = 0.2;
  double spread = 0.2;
  double per_bar = 0.0;
};

Motor make(Settings s, double rate = 48000.0) {
  // Tests address these by index through set(): 0 is the rate and 5 is per_bar.
  const std::vector<double> v{s.rate, s.depth, s.crossover, s.upper, s.spread, s.per_bar, 1.0};
  return Motor(v, vorn_base::ProcessSpec{rate});
}

TEST(ChainMotor, DepthZeroPassesTheInput) {
  Motor m = make({.depth = 0.0});
  const Frames in = sine(4800, 440.0, 48000.0, 0.5);
  const Frames out = render(m, in);
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_NEAR(out[i][0], in[i][0], 1e-6) << "frame " << i;
}

TEST(ChainMotor, LowBandDipsToSilenceWhileTheHighBandStays) {
  const double rate = 48000.0;
  auto level = [rate](double hz) {
    // With upper at 0 the high band is not modulated. The 1000-frame window around frame 24000 is
    // longer than half a period of 30 Hz, 800 frames, so it contains a crest of the sine.
    Motor m = make({.rate = 1.0, .depth = 1.0, .crossover = 5000.0, .upper = 0.0, .spread = 0.0});
    const Frames out = render(m, sine(48000, hz, rate, 0.5));
    // Around phase 0.5 the modulator is 1.
    return peak(Frames(out.begin() + 23500, out.begin() + 24500));
  };
  EXPECT_LT(level(30.0), 0.01);
  EXPECT_GT(level(30.0), 0.0);
  EXPECT_GT(level(20000.0), 0.45);
}

TEST(ChainMotor, SpreadLeadsTheRightByAQuarterCycle) {
  Motor m = make({.rate = 1.0, .depth = 1.0, .upper = 1.0, .spread = 1.0});
  // A constant input of 1 makes the output equal to the gain, and upper 1 moves both bands alike.
  Frames in(48000, {1.0f, 1.0f});
  const Frames out = render(m, in);
  // At phase 0.25 the left is half way down and the right (phase 0.5) at its dip.
  EXPECT_NEAR(out[12000][0], 0.5, 0.01);
  EXPECT_NEAR(out[12000][1], 0.0, 0.01);
  Motor together = make({.rate = 1.0, .depth = 1.0, .upper = 1.0, .spread = 0.0});
  for (const auto& f : render(together, in)) ASSERT_EQ(f[0], f[1]);
}

TEST(ChainMotor, RateGlidesWithInertia) {
  Motor m = make({.rate = 0.0});
  m.set(0, 12.0);
  // The render lasts one time constant, 0.35 s, after which the rate has covered 63 percent of the
  // way: about 7.59 of 12.
  render(m, silence(static_cast<std::size_t>(0.35 * 48000.0)));
  EXPECT_NEAR(m.rate_value(), 12.0 * (1.0 - std::exp(-1.0)), 0.01);
}

TEST(ChainMotor, PerBarPassesThroughAndPublishes) {
  struct Case {
    double per_bar;
    bool on;
  };
  for (const Case c : {Case{0.49, false}, Case{0.5, true}}) {
    Motor m = make({.per_bar = c.per_bar});
    EXPECT_EQ(m.per_bar(), c.on);
    EXPECT_EQ(m.bar_motor().has_value(), c.on);
  }
  Motor m = make({.per_bar = 1.0});
  const Frames in = sine(48000, 440.0, 48000.0, 0.5);
  EXPECT_FALSE(first_difference(in, render(m, in)).has_value());
  const auto bar = m.bar_motor();
  ASSERT_TRUE(bar.has_value());
  EXPECT_GE(bar->phase, 0.0);
  EXPECT_LT(bar->phase, 1.0);
  // One second at 4.5 Hz leaves a phase of 0.5, so the clock keeps running although the audio
  // passes unchanged.
  EXPECT_NEAR(bar->phase, std::fmod(4.5, 1.0), 1e-6);
  EXPECT_EQ(bar->rate, 4.5);
  EXPECT_EQ(bar->depth, 0.5);
  EXPECT_TRUE(m.rests());
  m.set(5, 0.0);
  EXPECT_FALSE(m.bar_motor().has_value());
}

TEST(ChainMotor, RestsAfterSilenceAndTail) {
  Motor m = make({});
  render(m, sine(4800, 200.0, 48000.0, 0.5));
  EXPECT_FALSE(m.rests());
  bool rested = false;
  VORN_EXPECT_NO_ALLOC({ rested = rests_within(m, 480000); });
  EXPECT_TRUE(rested);
  EXPECT_EQ(m.tail_frames(), 2400u);
  render(m, sine(4800, 200.0, 48000.0, 0.5));
  // Fresh signal is rendered first, so that reset has state to clear.
  m.reset();
  EXPECT_TRUE(m.rests());
}

}  // namespace
