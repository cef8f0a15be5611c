/*
 * Checks the rotary speaker block by driving it frame by frame and reading back its rotor speeds,
 * phases and rest state. A test builds a block from named settings, then changes a row with set
 * and runs frames, because speed changes take effect over time. Comparisons between two blocks
 * need both to start from the same settings and seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/chain/src/rotary.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::rotary::Rotary;
using namespace vorn_test::chain_block;

struct Settings {
  double speed = 0.0;
  double horn_slow = 0.8;
  double horn_fast = 6.75;
  double drum_slow = 0.67;
  double drum_fast = 5.7;
  double horn_rise = 0.3;
  double horn_fall = 0.6;
  double drum_rise = 1.7;
  double drum_fall = 2.2;
  double doppler = 1.0;
  double width = 0.75;
  double horn_db = 0.0;
  double reflection = 0.4;
};

// The position in this vector is the row number that set takes: row 0 is speed and row 5 is
// horn_rise. Reordering the entries would silently redirect the set calls below.
Rotary make(Settings s, std::uint64_t seed = 21, double rate = 48000.0) {
  const std::vector<double> v{s.speed,     s.horn_slow, s.horn_fast, s.drum_slow, s.drum_fast,
                              s.horn_rise, s.horn_fall, s.drum_rise, s.drum_fall, s.doppler,
                              s.width,     s.horn_db,   s.reflection, 1.0};
  return Rotary(v, seed, vorn_base::ProcessSpec{rate});
}

TEST(ChainRotary, LinesAndTail) {
  struct Case {
    double rate;
    std::size_t len;
    std::uint64_t tail;
  };
  // The line length follows the rate, 256 at 48 kHz and 2048 at eight times that. The tail does
  // not: eight times 1472 would be 11776, but 8192 is expected.
  for (const Case c : {Case{8000.0, 64, 672}, Case{44100.0, 256, 1394}, Case{48000.0, 256, 1472},
                       Case{384000.0, 2048, 8192}}) {
    const Rotary r = make({}, 21, c.rate);
    EXPECT_EQ(r.horn_line().len(), c.len) << c.rate;
    EXPECT_EQ(r.tail_frames(), c.tail) << c.rate;
  }
}

TEST(ChainRotary, SpeedSwitchHasHysteresis) {
  struct Case {
    double start;
    bool fast;
  };
  // A new block has no earlier state to hold, so one threshold decides: 0.55 still starts slow and
  // 0.56 starts fast.
  for (const Case c : {Case{0.5, false}, Case{0.55, false}, Case{0.56, true}, Case{1.0, true}})
    EXPECT_EQ(make({.speed = c.start}).fast(), c.fast) << c.start;

  Rotary r = make({});
  auto run = [&r](std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) {
      float l = 0.0f, rr = 0.0f;
      r.process(l, rr);
    }
  };
  // The same block goes through all four settings, so their order matters: 0.5 must keep slow
  // here, just as 0.46 must keep fast later. Each gets 48000 frames, one second, to take effect.
  r.set(0, 0.5);
  run(48000);
  EXPECT_FALSE(r.fast()) << "0.5 lies inside the dead band";
  r.set(0, 0.56);
  run(48000);
  EXPECT_TRUE(r.fast());
  r.set(0, 0.46);
  run(48000);
  EXPECT_TRUE(r.fast()) << "stays fast above 0.45";
  r.set(0, 0.44);
  run(48000);
  EXPECT_FALSE(r.fast());
}

TEST(ChainRotary, WidthZeroIsMono) {
  Rotary r = make({.speed = 1.0, .width = 0.0});
  const Frames in = sine(9600, 1500.0, 48000.0, 0.5);
  for (const auto& f : render(r, in)) ASSERT_EQ(f[0], f[1]);
  // The counterpart at full width shows that the equality above comes from the width setting and
  // not from a block that is mono anyway.
  Rotary wide = make({.speed = 1.0, .width = 1.0});
  bool differ = false;
  for (const auto& f : render(wide, in)) differ = differ || f[0] != f[1];
  EXPECT_TRUE(differ);
}

TEST(ChainRotary, RotorsGlideAndStop) {
  Rotary r = make({.horn_slow = 0.0, .drum_slow = 0.0});
  Frames s = silence(48000 * 20);
  render(r, s);
  EXPECT_LT(r.horn_speed(), 1e-9);
  // The drum gets a looser bound than the horn, as its fall setting is 2.2 against 0.6.
  EXPECT_LT(r.drum_speed(), 1e-3);
  const double phase = r.horn_phase();
  render(r, silence(48000));
  EXPECT_NEAR(r.horn_phase(), phase, 1e-6) << "a stopped rotor stays where it is";
}

TEST(ChainRotary, RiseTimeActsOnTheNextFrame) {
  Rotary a = make({});
  Rotary b = make({});
  a.set(0, 1.0);
  b.set(0, 1.0);
  // Row 5 changes after the speed switch but before any frame. The 4800 frames are 0.1 s, two of
  // the new rise times but a third of the default 0.3.
  b.set(5, 0.05);
  for (int i = 0; i < 4800; ++i) {
    float l = 0.0f, r = 0.0f;
    a.process(l, r);
    b.process(l, r);
  }
  EXPECT_GT(b.horn_speed(), a.horn_speed() + 1.0);
}

TEST(ChainRotary, SameSeedRepeatsAndSeedsDiffer) {
  const Frames in = sine(9600, 700.0, 48000.0, 0.5);
  Rotary a = make({}, 4);
  Rotary b = make({}, 4);
  Rotary c = make({}, 5);
  const Frames oa = render(a, in);
  EXPECT_FALSE(first_difference(oa, render(b, in)).has_value());
  EXPECT_TRUE(first_difference(oa, render(c, in)).has_value());
}

TEST(ChainRotary, SilenceAfterSoundRests) {
  Rotary r = make({.speed = 1.0});
  EXPECT_TRUE(r.rests());
  render(r, sine(4800, 300.0, 48000.0, 0.7));
  EXPECT_FALSE(r.rests());
  bool rested = false;
  VORN_EXPECT_NO_ALLOC({ rested = rests_within(r, 480000); });
  EXPECT_TRUE(rested);
  // Sound again, so that the rest seen next is due to reset and not to the silence before.
  render(r, sine(4800, 300.0, 48000.0, 0.7));
  r.reset();
  EXPECT_TRUE(r.rests());
}

TEST(ChainRotary, IdleKeepsTheRotorsTurning) {
  Rotary a = make({.speed = 1.0});
  Rotary b = make({.speed = 1.0});
  process_and_idle(a, b, 20000);
  // Exact equality: idling has to leave the same phase bits as processing, not a close estimate.
  EXPECT_EQ(a.horn_phase(), b.horn_phase());
  EXPECT_EQ(a.drum_speed(), b.drum_speed());
}

}  // namespace
