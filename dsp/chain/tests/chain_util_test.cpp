/*
 * Checks the small helpers the chain's blocks rest on: a delay line read between samples, a
 * parameter glide and a seeded random generator. Most comparisons are exact rather than within a
 * tolerance, so a change that only moves rounding can fail them. The delay line tests write a
 * sample first and then read by age, counted back from the newest one. The tests share no objects
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dsp/chain/src/util.h"

namespace {

using vorn_dsp::chain::util::DelayLine;
using vorn_dsp::chain::util::Pcg32;
using vorn_dsp::chain::util::Smooth;

TEST(ChainDelayLine, LengthIsPowerOfTwoWithTwelveSpare) {
  struct Case {
    std::size_t frames, len;
  };
  // The length is the smallest power of two that holds frames + 12. So 4 needs 16 and gets 16,
  // while 5 needs 17 and gets 32; likewise 1000 needs 1012 and 1013 needs 1025.
  for (const Case c : {Case{0, 16}, Case{4, 16}, Case{5, 32}, Case{20, 32}, Case{21, 64}, Case{1000, 1024},
                       Case{1013, 2048}}) {
    const DelayLine line(c.frames);
    EXPECT_EQ(line.len(), c.len) << "frames " << c.frames;
    EXPECT_EQ(line.mask(), c.len - 1);
    EXPECT_EQ(line.position(), 0u);
    EXPECT_TRUE(line.is_clear());
  }
}

TEST(ChainDelayLine, CubicReadAndClamp) {
  DelayLine line(0);
  for (float x : {0.0f, 1.0f, 2.0f, 3.0f}) line.write(x);
  EXPECT_EQ(line.read(1.0), 2.0f);
  EXPECT_EQ(line.read(1.5), 1.5f);
  // The shortest delay is 1, because the cubic also needs a neighbour newer than the point it
  // reads. NaN ends up at the same limit instead of becoming an index.
  EXPECT_EQ(line.read(0.3), line.read(1.0));
  EXPECT_EQ(line.read(std::nan("")), line.read(1.0));
  EXPECT_EQ(line.read(1e9), line.read(12.0));  // len - 4
  // Integral delays read the stored sample exactly.
  for (int k = 1; k <= 3; ++k) EXPECT_EQ(line.read(k), static_cast<float>(3 - k)) << "age " << k;
}

TEST(ChainDelayLine, ImpulseComesOutAtItsDelay) {
  DelayLine line(100);
  std::size_t found = 0;
  // The line has 128 slots (100 + 12 rounded up), so 200 writes go once round. An impulse that was
  // not overwritten would show again at 57 + 128 = 185 and replace found.
  for (std::size_t n = 0; n < 200; ++n) {
    line.write(n == 0 ? 1.0f : 0.0f);
    if (line.read(57.0) == 1.0f) found = n;
  }
  EXPECT_EQ(found, 57u);
}

TEST(ChainDelayLine, ClearTreatsNegativeZeroAsZeroAndNanAsSound) {
  DelayLine line(0);
  // Sixteen writes fill all the slots of the shortest line, so the check sees nothing but negative
  // zeros.
  for (int i = 0; i < 16; ++i) line.write(-0.0f);
  EXPECT_TRUE(line.is_clear());
  line.write(std::numeric_limits<float>::quiet_NaN());
  EXPECT_FALSE(line.is_clear());
  line.clear();
  EXPECT_TRUE(line.is_clear());
}

TEST(ChainSmooth, GlidesAndSnaps) {
  Smooth s(0.0, 0.5);
  s.target = 1.0;
  // Half of the remaining distance is covered per step. These values are exact in binary, so they
  // can be compared without a tolerance.
  const double expected[] = {0.5, 0.75, 0.875};
  for (double e : expected) {
    s.advance(1);
    EXPECT_EQ(s.current, e);
  }
  Smooth near(1.0 - 1e-10, 0.5);
  near.target = 1.0;
  // Zero steps must change nothing, not even snap to a target only 1e-10 away. The first real step
  // does snap, and that is what ends moving().
  near.advance(0);
  EXPECT_EQ(near.current, 1.0 - 1e-10);
  near.advance(1);
  EXPECT_EQ(near.current, 1.0);
  EXPECT_FALSE(near.moving());
  // Advancing by n equals n single steps.
  Smooth a(0.0, 0.1), b(0.0, 0.1);
  a.target = b.target = 3.0;
  a.advance(16);
  for (int i = 0; i < 16; ++i) b.advance(1);
  EXPECT_EQ(a.current, b.current);
}

TEST(ChainSmooth, Coefficient) {
  EXPECT_EQ(Smooth::coefficient_for(0.0, 48000.0), 1.0);
  // 0.03 s at 48 kHz is 1440 frames, so about 1/e of the distance is left after that time. A time
  // of 0 gives 1.0, which reaches the target in one step.
  EXPECT_DOUBLE_EQ(Smooth::coefficient_for(0.03, 48000.0), 1.0 - std::exp(-1.0 / 1440.0));
  Smooth at_once = Smooth::glide(2.0, 0.0, 48000.0);
  at_once.target = 5.0;
  at_once.advance(1);
  EXPECT_EQ(at_once.current, 5.0);
}

TEST(ChainPcg32, StreamSeedingAndOutput) {
  // Reference values worked out by hand from the XSH-RR definition.
  Pcg32 g{0};
  const std::uint64_t s = g.state;
  // The output is formed from the state before it advances, which is why s is saved first.
  const std::uint32_t r = g.next();
  const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
  EXPECT_EQ(r, x);  // state 0: rotation 0
  // From state 0 the step is 0 * multiplier + increment, which leaves the increment alone.
  EXPECT_EQ(g.state, Pcg32::increment);
  const Pcg32 a = Pcg32::stream(7, 1);
  EXPECT_EQ(a.state, (((7ull ^ 1ull) * 0x9e3779b97f4a7c15ull) ^ 0x853c49e6748fea9bull) * Pcg32::multiplier +
                         Pcg32::increment);
  Pcg32 u = Pcg32::stream(3, 0);
  for (int i = 0; i < 1000; ++i) {
    const double v = u.uniform();
    ASSERT_GE(v, 0.0);
    ASSERT_LT(v, 1.0);
  }
}

}  // namespace
