/*
 * Checks the sweeping filter through its reported cutoff and channel gains, and through its
 * rendered output. The run helper feeds silence, since the sweep advances with processed frames
 * and needs no signal. Tests that poll the cutoff do so every 16 frames, while those on seeds and
 * idling compare whole renders bit for bit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "dsp/chain/src/motion.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::motion::Motion;
using namespace vorn_test::chain_block;

struct Settings {
  double frequency = 1800.0;
  double depth = 1.0;
  double rate = 0.07;
  double drift = 0.5;
  double spread = 0.5;
  double q = 0.9;
  double pan = 0.2;
};

Motion make(Settings s, std::uint64_t seed = 17, double rate = 48000.0) {
  // The order fixes the indices for set(): 2 is the rate.
  const std::vector<double> v{s.frequency, s.depth, s.rate, s.drift, s.spread, s.q, s.pan, 1.0};
  return Motion(v, seed, vorn_base::ProcessSpec{rate});
}

void run(Motion& m, std::size_t frames) {
  for (std::size_t i = 0; i < frames; ++i) {
    float l = 0.0f, r = 0.0f;
    m.process(l, r);
  }
}

TEST(ChainMotion, CutoffRanges) {
  struct Case {
    Settings s;
    double rate;
    double lo, hi;
  };
  // Depth counts octaves either way: 1800 Hz with depth 1 spans 900 to 3600. The last two cases
  // hit the limits: 12000 * 16 is held at 0.45 of the sample rate, and 80 / 16 = 5 is raised to 20
  // Hz.
  const Case cases[] = {
      {{.depth = 0.0, .rate = 2.0}, 48000.0, 1800.0, 1800.0},
      {{.rate = 2.0, .drift = 0.0}, 48000.0, 900.0, 3600.0},
      {{.frequency = 12000.0, .depth = 4.0, .rate = 2.0, .drift = 0.0}, 44100.0, 750.0, 0.45 * 44100.0},
      {{.frequency = 80.0, .depth = 4.0, .rate = 2.0, .drift = 0.0}, 48000.0, 20.0, 1280.0},
  };
  for (const Case& c : cases) {
    Motion m = make(c.s, 17, c.rate);
    double lo = 1e9, hi = 0.0;
    // 6000 polls of 16 frames are 96000 frames, four full cycles at 2 Hz and 48 kHz, so both
    // extremes are visited.
    for (int i = 0; i < 6000; ++i) {
      run(m, 16);
      lo = std::min(lo, m.target_hz(0));
      hi = std::max(hi, m.target_hz(0));
    }
    EXPECT_NEAR(lo, c.lo, c.lo * 0.01) << c.s.frequency << " depth " << c.s.depth;
    EXPECT_NEAR(hi, c.hi, c.hi * 0.01) << c.s.frequency << " depth " << c.s.depth;
  }
}

TEST(ChainMotion, SpreadAndPan) {
  Motion together = make({.drift = 0.0, .spread = 0.0, .pan = 0.0});
  for (int i = 0; i < 1000; ++i) {
    run(together, 16);
    ASSERT_EQ(together.target_hz(0), together.target_hz(1));
    ASSERT_NEAR(together.gain(0), 1.0, 1e-15);
    ASSERT_NEAR(together.gain(1), 1.0, 1e-15);
  }
  Motion apart = make({.rate = 2.0, .drift = 0.0, .spread = 1.0, .pan = 1.0});
  double lo = 2.0, hi = 0.0;
  for (int i = 0; i < 6000; ++i) {
    run(apart, 16);
    // Half a cycle apart: the octave offsets mirror each other.
    ASSERT_NEAR(std::log2(apart.target_hz(0) / 1800.0), -std::log2(apart.target_hz(1) / 1800.0), 1e-9);
    const double g0 = apart.gain(0), g1 = apart.gain(1);
    ASSERT_NEAR(g0 * g0 + g1 * g1, 2.0, 1e-12) << "constant summed power";
    lo = std::min(lo, g0);
    hi = std::max(hi, g0);
  }
  // Full pan swings the angle by pi/8 around the centre pi/4, so a gain runs from about 0.541 to
  // 1.307. The centre itself gives 1 on both sides.
  EXPECT_NEAR(lo, std::sqrt(2.0) * std::cos(3.0 * std::numbers::pi / 8.0), 1e-3);
  EXPECT_NEAR(hi, std::sqrt(2.0) * std::sin(3.0 * std::numbers::pi / 8.0), 1e-3);
}

TEST(ChainMotion, SameSeedRepeatsAndSeedsDiffer) {
  const Frames in = sine(48000, 440.0, 48000.0, 0.5);
  Motion a = make({.rate = 2.0, .drift = 1.0}, 8);
  Motion b = make({.rate = 2.0, .drift = 1.0}, 8);
  Motion c = make({.rate = 2.0, .drift = 1.0}, 9);
  const Frames oa = render(a, in);
  EXPECT_FALSE(first_difference(oa, render(b, in)).has_value());
  EXPECT_TRUE(first_difference(oa, render(c, in)).has_value());
}

TEST(ChainMotion, WalksKeepTheirInitialTempo) {
  // Raising the rate speeds the sweep but the walk with drift 1 moves as before.
  Motion slow = make({.rate = 0.1, .drift = 1.0});
  Motion raised = make({.rate = 0.1, .drift = 1.0});
  // The rate is raised after construction on purpose: both blocks start with 0.1, which sets the
  // tempo of their walks. With drift 1 the cutoff follows the walk alone, so the targets must be
  // equal.
  raised.set(2, 2.0);
  for (int i = 0; i < 3000; ++i) {
    run(slow, 16);
    run(raised, 16);
    ASSERT_EQ(slow.target_hz(0), raised.target_hz(0)) << "tick " << i;
  }
}

TEST(ChainMotion, RestsAfterSilenceAndIdleKeepsTheClock) {
  Motion m = make({.q = 6.0});
  render(m, sine(4800, 900.0, 48000.0, 0.5));
  EXPECT_FALSE(m.rests());
  bool rested = false;
  // The high q makes the filter ring longer; it gets 10 seconds of frames to come to rest.
  VORN_EXPECT_NO_ALLOC({ rested = rests_within(m, 480000); });
  EXPECT_TRUE(rested);
  EXPECT_EQ(m.tail_frames(), 24000u);

  Motion a = make({.rate = 2.0});
  Motion b = make({.rate = 2.0});
  // 10000 frames are about 0.42 of a cycle at 2 Hz, so a sweep that stood still in one block would
  // make the renders differ.
  process_and_idle(a, b, 10000);
  const Frames in = sine(4800, 700.0, 48000.0, 0.5);
  EXPECT_FALSE(first_difference(render(a, in), render(b, in)).has_value());
  render(a, in);
  a.reset();
  EXPECT_TRUE(a.rests());
}

}  // namespace
