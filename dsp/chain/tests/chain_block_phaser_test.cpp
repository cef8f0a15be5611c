/*
 * Builds phasers from named settings, drives them with tones or silence through the shared render
 * helpers, and checks both the sound and the exposed state: sweep targets, ramped coefficient,
 * rest and tail length. Parameters are set by index, in the order the factory function packs them.
 * Where only the allpass response matters, depth 0 holds both channels at the centre.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/chain/src/phaser.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::phaser::Phaser;
using namespace vorn_test::chain_block;

struct Settings {
  double rate = 0.4;
  double depth = 3.0;
  double centre = 700.0;
  double feedback = 0.0;
  double spread = 0.0;
};

Phaser make(Settings s, std::size_t stages = 4, double rate = 48000.0) {
  // This order defines the indices the tests pass to set(): 1 is depth, 2 is centre.
  const std::vector<double> v{s.rate, s.depth, s.centre, s.feedback, s.spread, 1.0};
  return Phaser(v, stages, vorn_base::ProcessSpec{rate});
}

TEST(ChainPhaser, SweepTargets) {
  struct Case {
    Settings s;
    double left, right;
  };
  // Depth is the whole sweep in octaves, so 3.0 reaches 1.5 either side of the centre. A new
  // phaser starts at the bottom on the left; spread 1 puts the right at the top. In the last row
  // 4000 * 8 = 32000 Hz is held to 0.45 * 48000 = 21600.
  const Case cases[] = {
      {{.depth = 0.0}, 700.0, 700.0},
      {{.spread = 0.0}, 700.0 / std::exp2(1.5), 700.0 / std::exp2(1.5)},
      {{.spread = 1.0}, 700.0 / std::exp2(1.5), 700.0 * std::exp2(1.5)},
      {{.depth = 6.0, .centre = 4000.0, .spread = 1.0}, 500.0, 21600.0},
  };
  for (const Case& c : cases) {
    Phaser p = make(c.s);
    const auto [l, r] = p.target();
    EXPECT_NEAR(l, c.left, 1e-9);
    EXPECT_NEAR(r, c.right, 1e-9);
  }
  // Stage counts outside the range are clamped, not refused.
  EXPECT_EQ(make({}, 1).stages(), 2u);
  EXPECT_EQ(make({}, 12).stages(), 8u);
}

TEST(ChainPhaser, NotchWhereTheCascadeTurnsHalfACycle) {
  // Four stages at 45 degrees each put dry and wet in opposition; at the
  // break frequency itself (90 degrees each) they add.
  const double rate = 48000.0;
  const double t = std::tan(std::numbers::pi * 700.0 / rate);
  // A stage turns by 2 * atan(tan(pi * f / rate) / t), so 45 degrees needs the tan(pi / 8) factor;
  // the notch lands near 290 Hz.
  const double notch = std::atan(t * std::tan(std::numbers::pi / 8.0)) * rate / std::numbers::pi;
  Phaser p = make({.depth = 0.0});
  EXPECT_LT(tone_amplitude(render(p, sine(48000, notch, rate, 0.5)), 24000, notch, rate), 0.005) << notch;
  Phaser q = make({.depth = 0.0});
  EXPECT_NEAR(tone_amplitude(render(q, sine(48000, 700.0, rate, 0.5)), 24000, 700.0, rate), 0.5, 0.005);
}

TEST(ChainPhaser, CentreChangeRampsOverSixteenFrames) {
  Phaser p = make({.depth = 0.0});
  const double before = p.coefficient(0);
  float l = 0.0f, r = 0.0f;
  p.process(l, r);  // control on the first frame
  p.set(2, 2000.0);
  for (int i = 0; i < 15; ++i) p.process(l, r);
  EXPECT_EQ(p.coefficient(0), before) << "targets wait for the next control step";
  // Frame 17 starts the next 16-frame control period.
  p.process(l, r);
  const double first = p.coefficient(0);
  EXPECT_NE(first, before);
  p.process(l, r);
  EXPECT_NEAR(p.coefficient(0) - first, first - before, 1e-12) << "a straight ramp";
}

TEST(ChainPhaser, SilenceFlushesToExactZeroAndRests) {
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    Phaser p = make({.feedback = 0.9}, 8, rate);
    render(p, sine(4800, 500.0, rate, 0.5));
    EXPECT_FALSE(p.rests());
    bool rested = false;
    VORN_EXPECT_NO_ALLOC({ rested = rests_within(p, 96000); });
    EXPECT_TRUE(rested) << rate;
  }
  // One non-zero sample in each 16-frame window holds the flush off.
  Phaser p = make({});
  render(p, sine(480, 500.0, 48000.0, 0.5));
  Frames in = silence(9600);
  for (std::size_t i = 0; i < in.size(); i += 16) in[i] = {1e-30f, 1e-30f};
  render(p, in);
  EXPECT_FALSE(p.rests());
}

TEST(ChainPhaser, TailLengths) {
  const double rate = 48000.0;
  auto expected = [rate](double f_low, double g, double n) {
    const double t = std::tan(std::numbers::pi * f_low / rate);
    // The cap keeps 1 - v and log(v) away from zero.
    const double v = std::min(std::fabs((t - 1.0) / (t + 1.0)), 0.999999);
    // Delay of one trip through n stages at low frequencies, times the trips until the feedback
    // falls to 1e-6: about 20 for g = 0.5.
    const double term = g >= 0.001 ? n * (1.0 + v) / (1.0 - v) * -6.0 / std::log10(g) : 0.0;
    return static_cast<std::uint64_t>(std::floor(-13.815510557964274 / std::log(v) + term)) + 32;
  };
  EXPECT_EQ(make({}).tail_frames(), expected(700.0 / std::exp2(1.5), 0.0, 4));
  // Negative feedback counts by its magnitude.
  EXPECT_EQ(make({.feedback = -0.5}, 6).tail_frames(), expected(700.0 / std::exp2(1.5), 0.5, 6));
  Phaser p = make({});
  p.set(1, 6.0);
  EXPECT_EQ(p.tail_frames(), expected(700.0 / 8.0, 0.0, 4)) << "the deeper target counts at once";
}

TEST(ChainPhaser, ResetClearsTheStages) {
  Phaser p = make({.feedback = 0.5});
  render(p, sine(4800, 500.0, 48000.0, 0.5));
  p.reset();
  EXPECT_TRUE(p.rests());
}

}  // namespace
