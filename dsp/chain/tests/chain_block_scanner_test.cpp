/*
 * Pins the delay sweep of the scanner: how long its lines are, how far and how smoothly the delay
 * moves, and when it rests. Some tests call advance() alone to step the sweep and read the delay
 * in samples, while others push audio through process() to see that delay in the output. The
 * make() helper fixes the parameter order, so set(0, ...) moves the rate and set(1, ...) the
 * depth.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/scanner.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::scanner::Scanner;
using namespace vorn_test::chain_block;

Scanner make(double rate_hz, double depth_ms, double rate = 48000.0) {
  const std::vector<double> v{rate_hz, depth_ms, 1.0};
  return Scanner(v, vorn_base::ProcessSpec{rate});
}

TEST(ChainScanner, LinesHoldTheLargestDelay) {
  struct Case {
    double rate;
    std::size_t len;
  };
  // Smallest power of two above ceil(3.05 ms) + 7.
  for (const Case c : {Case{8000.0, 64}, Case{44100.0, 256}, Case{48000.0, 256}, Case{96000.0, 512},
                       Case{384000.0, 2048}}) {
    Scanner s = make(12.0, 1.5, c.rate);
    EXPECT_EQ(s.left_line().len(), c.len) << c.rate;
    // The 512-frame floor decides up to 96 kHz, where 512 - 4 = 508 still falls below it; at 384
    // kHz the line wins with 2044.
    EXPECT_EQ(s.tail_frames(), std::max<std::uint64_t>(512, c.len - 4)) << c.rate;
    double largest = 0.0;
    // At 384 kHz these calls span 0.125 s, still one and a half turns of a 12 Hz sweep, so the
    // peak is reached.
    for (int i = 0; i < 48000; ++i) largest = std::max(largest, s.advance());
    EXPECT_LE(largest, 0.00305 * c.rate + 1e-9);
    EXPECT_LT(largest, static_cast<double>(c.len) - 4.0);
  }
}

TEST(ChainScanner, DepthZeroHoldsTheFloorDelay) {
  // 0.05 ms: 2.4 samples at 48 kHz, 0.4 at 8 kHz (the linear branch).
  for (const double rate : {8000.0, 48000.0}) {
    Scanner s = make(7.0, 0.0, rate);
    const double d = 0.00005 * rate;
    Frames in(64);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = {static_cast<float>(i), static_cast<float>(i)};
    const Frames out = render(s, in);
    // The ramp's value is its frame index, so a delay of 2.4 reads 1.6 at frame 4. Earlier frames
    // would mix in the empty line.
    for (std::size_t i = 4; i < out.size(); ++i)
      ASSERT_NEAR(out[i][0], static_cast<double>(i) - d, 1e-4) << "frame " << i << " at " << rate;
  }
}

TEST(ChainScanner, DepthSlewsAtHalfAMillisecondPerSecond) {
  const double rate = 48000.0;
  Scanner s = make(7.0, 0.0, rate);
  s.set(1, 1.5);
  for (int i = 0; i < static_cast<int>(2.9 * rate); ++i) s.advance();
  EXPECT_LT(s.depth_now(), 1.5e-3 - 1e-6);
  EXPECT_NEAR(s.depth_now(), 2.9 * 0.0005, 1e-6);
  for (int i = 0; i < static_cast<int>(0.11 * rate); ++i) s.advance();
  EXPECT_NEAR(s.depth_now(), 1.5e-3, 1e-15) << "arrives after 3 s";
}

TEST(ChainScanner, SweepIsContinuousAndResetRestarts) {
  Scanner s = make(7.0, 0.65);
  double last = s.advance();
  s.set(0, 12.0);
  for (int i = 0; i < 48000; ++i) {
    const double d = s.advance();
    ASSERT_LT(std::fabs(d - last), 0.1) << "frame " << i;
    last = d;
  }
  render(s, sine(4800, 440.0, 48000.0, 0.5));
  EXPECT_FALSE(s.rests());
  s.reset();
  EXPECT_TRUE(s.rests());
}

TEST(ChainScanner, SilenceRests) {
  Scanner s = make(7.0, 1.5);
  render(s, sine(4800, 440.0, 48000.0, 0.5));
  EXPECT_FALSE(s.rests());
  VORN_EXPECT_NO_ALLOC({
    for (int i = 0; i < 512; ++i) {
      float l = 0.0f, r = 0.0f;
      s.process(l, r);
    }
  });
  EXPECT_TRUE(s.rests());
}

}  // namespace
