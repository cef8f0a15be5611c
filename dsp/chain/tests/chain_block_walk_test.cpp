/*
 * Pins the seeded random generator to fixed draws, then checks that a random walk takes its
 * targets from that generator, one per period. A second generator on the same stream serves as the
 * reference.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "dsp/chain/src/walk.h"

namespace {

using vorn_dsp::chain::util::Pcg32;
using vorn_dsp::chain::walk::Walk;

TEST(ChainBlockRandom, DrawsFollowTheSeededGenerator) {
  // Reference values worked out independently from the generator's definition.
  struct Case {
    std::uint64_t seed, k;
    std::uint32_t draws[3];
  };
  const Case cases[] = {
      {1, 31, {1514799747u, 2338780376u, 1682842640u}},
      {0xdeadbeef, 42405, {1139715428u, 803278112u, 269845567u}},
  };
  for (const Case& c : cases) {
    Pcg32 r = Pcg32::stream(c.seed, c.k);
    for (std::uint32_t want : c.draws) EXPECT_EQ(r.next(), want) << "seed " << c.seed << " k " << c.k;
  }
  Pcg32 r = Pcg32::stream(1, 31);
  // The draw is scaled from 32 bits to the range from -1 up to but not including 1; this one gives
  // about -0.2946.
  EXPECT_EQ(r.bipolar(), 2.0 * 1514799747.0 * 0x1p-32 - 1.0);
}

TEST(ChainBlockRandom, WalkRedrawsEveryPeriodAndSmooths) {
  Walk w = Walk::make(Pcg32::stream(3, 1), 10.0, 100.0, 1000.0);
  EXPECT_EQ(w.period, 100u);
  // A length of 1.9 gives 1: the period is cut to whole steps, not rounded.
  EXPECT_EQ(Walk::make(Pcg32::stream(3, 1), 10.0, 1.9, 1000.0).period, 1u);
  Pcg32 ref = Pcg32::stream(3, 1);
  const double first = ref.bipolar();
  w.step();
  EXPECT_EQ(w.held, first);
  // The first step drew the value, so these 99 complete the period of 100 and step 101 draws
  // again.
  for (int i = 1; i < 100; ++i) w.step();
  EXPECT_EQ(w.held, first) << "held for the period";
  w.step();
  EXPECT_EQ(w.held, ref.bipolar());
}

}  // namespace
