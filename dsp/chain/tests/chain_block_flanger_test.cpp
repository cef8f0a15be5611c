#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/chain/src/flanger.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::flanger::Flanger;
using vorn_dsp::chain::flanger::Kernel;
using vorn_dsp::chain::util::DelayLine;
using namespace vorn_test::chain_block;

struct Settings {
  double delay = 2.0;
  double depth = 0.7;
  double rate = 0.2;
  double feedback = 0.0;
  double spread = 0.0;
  double tone = 20000.0;
};

Flanger make(Settings s, bool through_zero = false, double rate = 48000.0) {
  const std::vector<double> v{s.delay, s.depth, s.rate, s.feedback, s.spread, s.tone, 1.0};
  return Flanger(v, through_zero, vorn_base::ProcessSpec{rate});
}

TEST(ChainFlanger, KernelReadsWholeDelaysAndHasUnitDcGain) {
  const Kernel k;
  for (std::size_t i = 0; i < Kernel::positions; ++i) {
    double sum = 0.0;
    for (float t : k.at(i)) sum += t;
    ASSERT_NEAR(sum, 1.0, 1e-6) << "kernel " << i;
  }
  DelayLine line(64);
  for (int i = 0; i < 64; ++i) line.write(static_cast<float>(i % 7) - 3.0f);
  for (double d : {7.0, 12.0, 30.0}) {
    const float want = line.at_age(static_cast<std::size_t>(d));
    EXPECT_NEAR(k.read(line, d), want, 1e-6) << "delay " << d;
  }
}

TEST(ChainFlanger, LatencyLinesAndTails) {
  struct Case {
    double rate;
    std::size_t len;
  };
  for (const Case c : {Case{8000.0, 256}, Case{44100.0, 1024}, Case{48000.0, 1024}, Case{96000.0, 2048},
                       Case{384000.0, 8192}}) {
    const Flanger f = make({}, false, c.rate);
    EXPECT_EQ(f.left_line().len(), c.len) << c.rate;
    EXPECT_EQ(f.latency(), 8u);
  }
  EXPECT_EQ(make({}).tail_frames(), 3008u);
  EXPECT_EQ(make({.feedback = 0.5}).tail_frames(), 21182u);
  EXPECT_EQ(make({.feedback = -0.5}).tail_frames(), 21182u);
}

TEST(ChainFlanger, ThroughZeroNullsAtDepthZero) {
  for (const double rate : {8000.0, 48000.0, 96000.0}) {
    Flanger f = make({.delay = 3.0, .depth = 0.0}, true, rate);
    const Frames out = render(f, sine(4800, 523.0, rate, 0.8));
    EXPECT_LT(peak(out), 1e-6) << "at " << rate;
  }
}

TEST(ChainFlanger, OrdinaryModeIsAHalvedCombEightFramesLate) {
  const double rate = 48000.0;
  Flanger f = make({.delay = 1.0, .depth = 0.0}, false, rate);  // 48 frames
  Frames in = silence(200);
  in[0] = {1.0f, 1.0f};
  const Frames out = render(f, in);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double want = (i == 8 || i == 56) ? 0.5 : 0.0;
    ASSERT_NEAR(out[i][0], want, 2e-6) << "frame " << i;
    ASSERT_NEAR(out[i][1], want, 2e-6) << "frame " << i;
  }
}

TEST(ChainFlanger, SweepTouchesItsFloorAndSpreadOffsetsTheRight) {
  Flanger f = make({.delay = 0.1, .depth = 1.0, .rate = 5.0, .spread = 1.0});
  double lowest = 1e9;
  for (int i = 0; i < 48000; ++i) {
    float l = 0.1f, r = 0.1f;
    f.process(l, r);
    lowest = std::min(lowest, f.swept_delay(0));
    ASSERT_GE(f.swept_delay(0), 8.0 - 1e-9);
  }
  EXPECT_NEAR(lowest, 8.0, 1e-6);
  // At the start the left sits at the bottom of its sweep and the right, half a cycle on, at the top.
  const Flanger g = make({.delay = 5.0, .depth = 1.0, .spread = 1.0});
  EXPECT_NEAR(g.swept_delay(0), 8.0, 1e-9);
  EXPECT_NEAR(g.swept_delay(1), 10.0 / 1000.0 * 48000.0 + 8.0, 1e-9);
}

TEST(ChainFlanger, FeedbackTapStaysBehindTheNewestSample) {
  // At 8 kHz the feedback tap sits 7.5 frames ahead of the swept tap; near the
  // floor of the sweep its window would reach past the newest sample into the
  // oldest slot. An impulse that has aged to the oldest slot must not leak
  // into the feedback tap (the tone state follows it while tone is open).
  const double rate = 8000.0;
  Flanger f = make({.delay = 0.1, .depth = 1.0, .feedback = 0.001}, false, rate);
  const std::size_t oldest = f.left_line().len() - 1;
  double leak = 0.0;
  for (std::size_t i = 0; i < oldest + 20; ++i) {
    float l = i == 0 ? 1.0f : 0.0f, r = l;
    f.process(l, r);
    if (i > 100) leak = std::max(leak, std::fabs(f.tone_state(0)));
  }
  EXPECT_LT(leak, 1e-6);
}

TEST(ChainFlanger, SilentInputFlushesTheToneStateToZero) {
  Flanger f = make({.feedback = 0.7, .tone = 3000.0});
  render(f, sine(4800, 300.0, 48000.0, 0.5));
  Frames out;
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < 48000; ++i) {
      float l = 0.0f, r = 0.0f;
      f.process(l, r);
    }
  });
  EXPECT_EQ(f.tone_state(0), 0.0);
  EXPECT_EQ(f.tone_state(1), 0.0);
  EXPECT_FALSE(f.rests()) << "a flanger never rests";
  f.reset();
  EXPECT_TRUE(f.left_line().is_clear());
}

TEST(ChainFlanger, ResetRepeatsTheOutput) {
  // With a still sweep and whole control periods, a reset block plays as a fresh one.
  Flanger a = make({.depth = 0.0, .feedback = 0.5});
  const Frames in = sine(4800, 300.0, 48000.0, 0.5);
  const Frames first = render(a, in);
  a.reset();
  EXPECT_FALSE(first_difference(first, render(a, in)).has_value());
}

}  // namespace
