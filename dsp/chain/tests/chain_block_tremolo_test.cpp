/*
 * Checks a stereo tremolo that scales its gain so that average power stays the same whatever the
 * depth and shape. Most tests feed constant ones, which turns the output into the gain curve
 * itself, so its range and mean square can be read directly. The modulation phase advances on
 * control ticks, not on every frame, and is state that reset() has to return to its start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/tremolo.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::tremolo::mean_square;
using vorn_dsp::chain::tremolo::Tremolo;
using namespace vorn_test::chain_block;

Tremolo make(double rate_hz, double depth, double spread, double shape, double rate = 48000.0) {
  const std::vector<double> v{rate_hz, depth, spread, shape, 1.0};
  return Tremolo(v, vorn_base::ProcessSpec{rate});
}

Frames ones(std::size_t n) { return Frames(n, {1.0f, 1.0f}); }

TEST(ChainTremolo, MeanSquare) {
  EXPECT_EQ(mean_square(0.0), 0.5);
  EXPECT_EQ(mean_square(0.0002), 0.5) << "x below 0.001 is the plain sine";
  // The 0.001 limit applies to a value derived from the argument, not to the argument itself, as
  // 0.0003 is already past it.
  EXPECT_NE(mean_square(0.0003), 0.5);
  EXPECT_GT(mean_square(1.0), 0.8) << "close to a square";
}

TEST(ChainTremolo, GainRanges) {
  struct Case {
    double depth, spread, shape;
    double lo, hi;          // left gain range over a cycle
    double right_lo, right_hi;
  };
  // At depth 1 the raw gain is 0.5 + 0.5 * sine, with mean square 0.25 + 0.125 = 0.375. Dividing
  // by its root gives a peak of about 1.633. At spread 0.5 the right channel stops swinging and
  // stays at half of that, about 0.816.
  const double n1 = 1.0 / std::sqrt(0.375);
  const Case cases[] = {
      {0.0, 1.0, 0.0, 1.0, 1.0, 1.0, 1.0},
      {1.0, 1.0, 0.0, 0.0, n1, 0.0, n1},
      {1.0, 0.5, 0.0, 0.0, n1, 0.5 * n1, 0.5 * n1},
  };
  for (const Case& c : cases) {
    Tremolo t = make(4.0, c.depth, c.spread, c.shape);
    double lo = 1e9, hi = -1e9, rlo = 1e9, rhi = -1e9;
    // One second at 4 Hz is four whole cycles, so both extremes are reached.
    const Frames out = render(t, ones(48000));
    for (const auto& f : out) {
      lo = std::min(lo, double{f[0]});
      hi = std::max(hi, double{f[0]});
      rlo = std::min(rlo, double{f[1]});
      rhi = std::max(rhi, double{f[1]});
    }
    EXPECT_NEAR(lo, c.lo, 1e-4) << "depth " << c.depth << " spread " << c.spread;
    EXPECT_NEAR(hi, c.hi, 1e-4) << "depth " << c.depth << " spread " << c.spread;
    EXPECT_NEAR(rlo, c.right_lo, 1e-4) << "depth " << c.depth << " spread " << c.spread;
    EXPECT_NEAR(rhi, c.right_hi, 1e-4) << "depth " << c.depth << " spread " << c.spread;
  }
  // A nonzero shape shows that the power correction is exactly 1 at depth 0, whatever the
  // waveform.
  Tremolo flat = make(4.0, 0.0, 1.0, 0.7);
  const Frames in = sine(4800, 440.0, 48000.0, 0.5);
  EXPECT_FALSE(first_difference(in, render(flat, in)).has_value()) << "depth 0 passes the input exactly";
  EXPECT_EQ(flat.gains().first, 1.0);
  EXPECT_EQ(flat.gains().second, 1.0);
}

TEST(ChainTremolo, PowerIsKeptAcrossDepthAndShape) {
  for (const double shape : {0.0, 0.5, 1.0}) {
    for (const double depth : {0.3, 1.0}) {
      Tremolo t = make(5.0, depth, 1.0, shape);
      const Frames out = render(t, ones(48000 * 4));  // 20 whole cycles
      double sum = 0.0;
      for (const auto& f : out) sum += double{f[0]} * f[0];
      // The input is 1, so the mean of the squared output is the power gain. Whole cycles keep a
      // partial one from biasing it.
      EXPECT_NEAR(sum / static_cast<double>(out.size()), 1.0, 0.01) << "shape " << shape << " depth " << depth;
    }
  }
}

TEST(ChainTremolo, PhaseStepsAtControlTicks) {
  // A tick is 16 frames, so the step is 16 Hz * 16 / 8000 = 0.032 cycles. Frame 1 takes the first
  // step, frames 2 to 16 hold it and frame 17 takes the second.
  Tremolo t = make(16.0, 0.5, 1.0, 0.0, 8000.0);
  float l = 0.0f, r = 0.0f;
  t.process(l, r);
  EXPECT_NEAR(t.phase(), 0.032, 1e-12);
  for (int i = 0; i < 15; ++i) t.process(l, r);
  EXPECT_NEAR(t.phase(), 0.032, 1e-12);
  t.process(l, r);
  EXPECT_NEAR(t.phase(), 0.064, 1e-12);
}

TEST(ChainTremolo, SilenceRestsAndResetRestarts) {
  Tremolo t = make(4.5, 0.5, 1.0, 0.3);
  Frames out;
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < 4800; ++i) {
      float l = 0.0f, r = 0.0f;
      t.process(l, r);
      ASSERT_EQ(l, 0.0f);
      ASSERT_EQ(r, 0.0f);
    }
  });
  EXPECT_TRUE(t.rests());
  EXPECT_EQ(t.tail_frames(), 512u);
  const Frames in = sine(4800, 440.0, 48000.0, 0.5);
  Tremolo fresh = make(4.5, 0.5, 1.0, 0.3);
  // The 4800 silent frames moved the phase on by 4.5 * 0.1 = 0.45 cycles, so without this the two
  // renders would differ.
  t.reset();
  EXPECT_FALSE(first_difference(render(t, in), render(fresh, in)).has_value());
  Tremolo still = make(4.5, 0.0, 1.0, 0.0);
  render(still, in);
  still.reset();
  // Read before any new frame: the gains left by reset() must already be those of depth 0.
  EXPECT_EQ(still.gains().first, 1.0);
  EXPECT_EQ(still.gains().second, 1.0);
}

}  // namespace
