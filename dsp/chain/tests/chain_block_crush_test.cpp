/*
 * Checks the bit crusher: rounding to a step set by the bit depth, holding samples at a lower
 * rate, the optional filter, and seeded jitter. make() turns plain numbers into the value vector,
 * and each test compares processed frames with hand-worked values or with a second instance.
 * Instances carry their hold position and generator from frame to frame, so comparisons start from
 * fresh or reset ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/crush.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::crush::Crush;
using namespace vorn_test::chain_block;

Crush make(double hold_rate, double bits, double jitter = 0.0, std::uint8_t filter = 0, std::uint64_t seed = 3,
           double rate = 48000.0) {
  const std::vector<double> v{hold_rate, bits, jitter, 1.0};
  return Crush(v, filter, seed, vorn_base::ProcessSpec{rate});
}

TEST(ChainCrush, QuantisesToTwoToTheOneMinusBits) {
  struct Case {
    double bits;
    float in;
    float out;
  };
  // The step for 3.5 bits is 2^(1 - 3.5), about 0.177. An input of 0.3 is 1.7 steps, rounds to 2
  // and comes out near 0.354.
  const double q35 = std::exp2(-2.5);
  for (const Case c : {Case{1, 0.4f, 0.0f}, Case{1, 0.5f, 1.0f}, Case{1, -0.6f, -1.0f}, Case{1, 0.9f, 1.0f},
                       Case{24, 0.3f, static_cast<float>(std::round(0.3f * 0x1p23) * 0x1p-23)},
                       Case{3.5, 0.3f, static_cast<float>(std::round(0.3f / q35) * q35)},
                       Case{4, -0.0625f, -0.125f} /* half a step rounds away */, Case{8, 1.7f, 1.0f}, Case{8, -3.0f, -1.0f}}) {
    // Holding at the full sample rate takes a new sample every frame, so one call already shows
    // the quantiser alone.
    Crush b = make(48000.0, c.bits);
    float l = c.in, r = -c.in;
    b.process(l, r);
    EXPECT_EQ(l, c.out) << "bits " << c.bits << " input " << c.in;
    EXPECT_EQ(r, -c.out) << "bits " << c.bits << " input " << -c.in;
  }
}

TEST(ChainCrush, HoldsForItsOwnPeriod) {
  Crush full = make(48000.0, 24.0);
  Crush half = make(24000.0, 24.0);
  Frames in(12);
  // A rising ramp gives every frame its own value, so an output tells which input frame is being
  // held. At 24 bits the rounding stays well under the 1e-6 tolerance.
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = {0.01f * static_cast<float>(i + 1), 0.0f};
  const Frames f = render(full, in);
  const Frames h = render(half, in);
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(f[i][0], in[i][0], 1e-6) << "frame " << i;
  // Frames 0 and 1 both sample, then every second frame.
  const std::vector<std::size_t> sampled{0, 1, 1, 3, 3, 5, 5, 7, 7, 9, 9, 11};
  for (std::size_t i = 0; i < in.size(); ++i) EXPECT_NEAR(h[i][0], in[sampled[i]][0], 1e-6) << "frame " << i;
}

TEST(ChainCrush, SamplerFilterAttenuatesAboveTheHoldRate) {
  // A 19 kHz tone lies far above the 8 kHz hold rate. Without the filter it still comes through as
  // audible aliases, so the plain level is checked first to keep the ratio meaningful.
  const Frames in = sine(48000, 19000.0, 48000.0, 0.5, 0.3);
  Crush plain = make(8000.0, 24.0, 0.0, 0);
  Crush sampler = make(8000.0, 24.0, 0.0, 1);
  const double p = rms(render(plain, in), 4800);
  const double s = rms(render(sampler, in), 4800);
  EXPECT_GT(p, 0.1);
  EXPECT_LT(s, p * 0.01) << "plain " << p << " sampler " << s;
}

TEST(ChainCrush, JitterIsSeededAndResetStartsAFreshSample) {
  const Frames in = sine(9600, 440.0, 48000.0, 0.8);
  Crush a = make(6000.0, 8.0, 0.8, 0, 5);
  Crush b = make(6000.0, 8.0, 0.8, 0, 5);
  Crush c = make(6000.0, 8.0, 0.8, 0, 6);
  const Frames fa = render(a, in);
  EXPECT_FALSE(first_difference(fa, render(b, in)).has_value());
  EXPECT_TRUE(first_difference(fa, render(c, in)).has_value());
  // With jitter at 0 the seed must not matter, which also allows the reset check below to ignore
  // the generator's position.
  Crush d = make(6000.0, 8.0, 0.0, 0, 5);
  Crush e = make(6000.0, 8.0, 0.0, 0, 6);
  EXPECT_FALSE(first_difference(render(d, in), render(e, in)).has_value()) << "no jitter, no draws";

  Crush used = make(6000.0, 8.0, 0.0, 1, 5);
  {
    vorn_test::NoAllocScope guard;
    for (auto f : in) used.process(f[0], f[1]);
  }
  // Same state apart from the generator: a fresh block with jitter 0 matches.
  Crush fresh0 = make(6000.0, 8.0, 0.0, 1, 5);
  used.reset();
  EXPECT_FALSE(first_difference(render(fresh0, in), render(used, in)).has_value());
  EXPECT_EQ(used.tail_frames(), 560u);
  EXPECT_FALSE(used.rests());
}

}  // namespace
