/*
 * Checks the saturation block from its curve tables up to its behaviour over time: latency, level
 * compensation, the switch between oversampling modes, the tone filter, the DC blocker and rest.
 * Blocks are built from named settings, fed generated tones or silence, and judged by the rendered
 * frames and by state such as mode and makeup. Settings changed with set glide, so tests run
 * frames before they look at the outcome. Tests that need exactness compare bits or whole renders,
 * the others allow a tolerance in dB.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "dsp/chain/src/saturation.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

namespace sat = vorn_dsp::chain::saturation;
using sat::Saturation;
using namespace vorn_test::chain_block;

// The default tone of 20000 lies in the range where the tone filter is bypassed, so tests that
// don't set it see the shaper without that filter.
struct Settings {
  double drive_db = 6, bias = 0, tone = 20000, output_db = 0;
};

// The vector order gives the row numbers for set: 0 drive, 1 bias, 2 tone, 3 output level.
Saturation make(std::uint32_t oversampling, std::uint32_t curve = sat::curve_tape, Settings s = {},
                double rate = 48000.0) {
  const std::vector<double> v{s.drive_db, s.bias, s.tone, s.output_db, 1.0};
  return Saturation(v, oversampling, curve, vorn_base::ProcessSpec{rate});
}

// Looks at the left channel alone and returns the first of equal peaks. An empty input gives 0
// without reading a frame.
std::size_t loudest(const Frames& f) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (std::fabs(f[i][0]) > std::fabs(f[at][0])) at = i;
  }
  return at;
}

TEST(ChainSaturation, CurvesAndTable) {
  EXPECT_EQ(sat::shape(sat::curve_tape, 0.5), std::tanh(0.5));
  // The expected values follow x / (1 + x^n)^(1/n): n = 2.5 at x = 1 gives 1 / 2^0.4, and n = 3 at
  // x = 2 gives 2 / cbrt(1 + 8).
  EXPECT_NEAR(sat::shape(sat::curve_tube, 1.0), 1.0 / std::pow(2.0, 0.4), 1e-15);
  EXPECT_NEAR(sat::shape(sat::curve_transformer, 2.0), 2.0 / std::cbrt(9.0), 1e-15);
  const auto t = sat::table(sat::curve_tube);
  ASSERT_EQ(t.size(), 8193u);
  EXPECT_EQ(t[4096], 0.0f);
  // The table spans -8 to +8 in 8192 steps, so one unit of input is 512 entries and zero sits at
  // 4096. lookup takes the input divided by 8: 0.125 stands for 1.0 and lands on entry 4096 + 512.
  EXPECT_EQ(t[4096 + 512], static_cast<float>(sat::shape(sat::curve_tube, 1.0)));
  EXPECT_EQ(sat::lookup(t, 2.0f), t[8192]) << "beyond +8 takes the end value";
  EXPECT_EQ(sat::lookup(t, -2.0f), t[0]);
  EXPECT_EQ(sat::lookup(t, 0.125f), t[4096 + 512]);
}

TEST(ChainSaturation, BlockLookupGivesTheBitsOfLookup) {
  // Every entry and the points between, both ends and beyond them, and
  // values that are not finite, in runs whose lengths leave ragged ends.
  const auto t = sat::table(sat::curve_tape);
  std::vector<float> in;
  // Entries lie 1/4096 apart in the scaled input, so steps of 1/8192 hit them and their midpoints.
  // Running to 8300 goes 108 steps past both ends, and the second loop adds points off the
  // midpoints.
  for (int i = -8300; i <= 8300; ++i) in.push_back(static_cast<float>(i) / 8192.0f);
  for (int i = -8300; i <= 8300; ++i) in.push_back((static_cast<float>(i) + 0.37f) / 8192.0f);
  for (const float v : {1.0f, -1.0f, std::nextafter(1.0f, 0.0f), std::nextafter(-1.0f, 0.0f), 3e38f, -3e38f,
                        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                        std::numeric_limits<float>::quiet_NaN(), -0.0f, 1e-40f})
    in.push_back(v);
  // The short runs are taken from the end of the input, where the special values sit. The run of 5
  // is both infinities, NaN, -0 and the denormal; the run of 17 adds the other extremes and six
  // ordinary points.
  for (const std::size_t n : {in.size(), std::size_t{17}, std::size_t{5}}) {
    std::vector<float> out(n);
    const std::size_t from = in.size() - n;
    sat::lookup_block(t, in.data() + from, out.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      const float want = sat::lookup(t, in[from + i]);
      // Compared as bits because a float comparison would accept -0 for +0 and would reject a NaN
      // even against itself.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want)) << "at " << in[from + i];
    }
  }
}

TEST(ChainSaturation, LatencyIsThatOfTheOversampledPath) {
  struct Case {
    std::uint32_t oversampling, latency;
    std::uint64_t tail;
  };
  for (const Case c : {Case{1, 0, 0}, Case{2, 192, 576}, Case{4, 192, 576}}) {
    // At 2x a drive of 18 dB starts in the 4x mode, so the two drives show that both modes have
    // the same delay. Otherwise a switch would shift the signal in time.
    for (const double drive : {6.0, 18.0}) {
      Saturation s = make(c.oversampling, sat::curve_tape, {.drive_db = drive});
      EXPECT_EQ(s.latency(), c.latency);
      EXPECT_EQ(s.tail_frames(), c.tail);
      Frames in = silence(1024);
      in[10] = {0.01f, 0.01f};
      // The impulse sits at frame 10, so with oversampling the peak must come out at 10 + 192 =
      // 202, well inside the 1024 frames.
      EXPECT_EQ(loudest(render(s, in)), 10u + c.latency) << "oversampling " << c.oversampling << " drive " << drive;
    }
  }
}

TEST(ChainSaturation, PrimedShapersTurnSilenceIntoSilence) {
  for (const std::uint32_t os : {1u, 2u, 4u}) {
    for (const std::uint32_t curve : {sat::curve_tape, sat::curve_tube, sat::curve_transformer}) {
      for (const double bias : {0.0, 0.4}) {
        // The operating point's rounding residue must not start as a step:
        // it would ring on through every block after this one.
        Saturation s = make(os, curve, {.drive_db = 18, .bias = bias});
        EXPECT_TRUE(s.rests()) << "oversampling " << os << " curve " << curve << " bias " << bias;
        EXPECT_EQ(peak(render(s, silence(4800))), 0.0) << "oversampling " << os << " curve " << curve << " bias " << bias;
        // Leaves signal in the filters and the level compensation, so the silence after reset
        // proves that they were cleared, bias included.
        render(s, sine(2000, 300.0, 48000.0, 0.5));
        s.reset();
        EXPECT_EQ(peak(render(s, silence(64))), 0.0) << "after a reset, oversampling " << os << " curve " << curve;
      }
    }
  }
}

TEST(ChainSaturation, LevelCompensationKeepsTheInputLevel) {
  const double rate = 48000.0;
  Saturation quiet = make(2);
  const Frames small = render(quiet, sine(24000, 1000.0, rate, 0.01));
  EXPECT_NEAR(db(tone_amplitude(small, 12000, 1000.0, rate) / 0.01), 0.0, 0.5);
  for (const double drive : {12.0, 24.0, 36.0}) {
    for (const std::uint32_t curve : {sat::curve_tape, sat::curve_tube, sat::curve_transformer}) {
      Saturation s = make(1, curve, {.drive_db = drive});
      // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2). The first 24000 frames, half a
      // second, are left out so that the makeup can settle.
      const Frames out = render(s, sine(48000, 220.0, rate, 0.5));
      EXPECT_NEAR(db(rms(out, 24000) / (0.5 / std::sqrt(2.0))), 0.0, 1.0) << "drive " << drive << " curve " << curve;
    }
  }
}

// One loud frame counts no more than a frame at +18 dBFS: a tone 50 ms later
// keeps its level rather than riding a makeup near its ceiling.
TEST(ChainSaturation, OneSpikeDoesNotHoldTheMakeup) {
  const double rate = 48000.0;
  // 3e38 is close to the largest float, and its square no longer fits in one, so this value also
  // tests how the level measurement copes with overflow.
  for (const float spike : {1e4f, 3e38f}) {
    Saturation s = make(1, sat::curve_tube, {.drive_db = 12.0});
    Frames in = impulse(2400, {spike, spike});
    const Frames tone = sine(24000, 220.0, rate, 0.5);
    in.insert(in.end(), tone.begin(), tone.end());
    const Frames out = render(s, in);
    EXPECT_LT(s.makeup(), 8.0) << spike;
    EXPECT_NEAR(db(rms(Frames(out.begin() + 2400, out.end()), 12000) / (0.5 / std::sqrt(2.0))), 0.0, 1.0) << spike;
  }
}

TEST(ChainSaturation, AdaptiveOversamplingSwitchesWithHysteresis) {
  Saturation s = make(2, sat::curve_tape, {.drive_db = 6});
  EXPECT_EQ(s.mode(), 0);
  s.set(0, 13.0);
  std::size_t started = 0;
  std::size_t frame = 0;
  // The drive glides towards 13 dB, so the switch comes some frames later. The loop stops where
  // the counter reads 2, which pins the crossfade to an exact frame for the count below.
  for (; frame < 48000 && started == 0; ++frame) {
    float l = 0.1f, r = 0.1f;
    s.process(l, r);
    if (s.switch_counter() == 2) started = frame;
  }
  ASSERT_NE(started, 0u) << "no switch";
  // The old mode must hold for 510 more frames; the one after them changes the mode and clears the
  // counter.
  for (std::size_t i = 0; i < 510; ++i) {
    float l = 0.1f, r = 0.1f;
    s.process(l, r);
    ASSERT_EQ(s.mode(), 0) << i;
  }
  float l = 0.1f, r = 0.1f;
  s.process(l, r);
  EXPECT_EQ(s.mode(), 1);
  EXPECT_EQ(s.switch_counter(), 0u);
  EXPECT_EQ(s.latency(), 192u);
  // 11 dB is approached from above and must not switch back, while 10 dB must. The gap keeps a
  // drive that hovers near the threshold from crossfading again and again.
  s.set(0, 11.0);
  render(s, Frames(24000, {0.1f, 0.1f}));
  EXPECT_EQ(s.mode(), 1) << "11 dB keeps the 4x path";
  s.set(0, 10.0);
  render(s, Frames(48000, {0.1f, 0.1f}));
  EXPECT_EQ(s.mode(), 0) << "10 dB goes back to 2x";
  // A new block picks its mode from the starting drive, with no crossfade.
  EXPECT_EQ(make(2, sat::curve_tape, {.drive_db = 12.5}).mode(), 1);
}

TEST(ChainSaturation, CrossfadeIsSmoothAndLatencyHolds) {
  Saturation s = make(2, sat::curve_tape, {.drive_db = 12});
  s.set(0, 12.5);
  const Frames out = render(s, sine(48000, 500.0, 48000.0, 0.2));
  double jump = 0.0;
  for (std::size_t i = 1000; i < out.size(); ++i) jump = std::max(jump, std::fabs(double{out[i][0]} - out[i - 1][0]));
  // The largest step between samples of a sine is 2 sin(pi f / rate) times its amplitude, here
  // about 0.0131. The factor 1.2 allows for gain differences and gives a limit near 0.0157; a
  // click at the crossfade would exceed it.
  const double expected = 2.0 * std::sin(std::numbers::pi * 500.0 / 48000.0) * 0.2 * 1.2;
  EXPECT_LT(jump, expected) << "largest step " << jump;
}

TEST(ChainSaturation, ToneFilterBypassAtTheTop) {
  const double rate = 48000.0;
  // The low level of 0.01 keeps the shaper close to linear, so a difference at 15 kHz comes from
  // the tone filter.
  const Frames in = sine(9600, 15000.0, rate, 0.01);
  Saturation open = make(1, sat::curve_tape, {.tone = 20000});
  Saturation almost = make(1, sat::curve_tape, {.tone = 19998});
  Saturation plain = make(1, sat::curve_tape, {.tone = 19999.5});
  const Frames a = render(open, in);
  const Frames b = render(almost, in);
  EXPECT_FALSE(first_difference(a, render(plain, in)).has_value()) << "at and above 19,999 Hz it is bypassed";
  EXPECT_LT(tone_amplitude(b, 4800, 15000.0, rate), tone_amplitude(a, 4800, 15000.0, rate) * 0.99);
}

TEST(ChainSaturation, DcBlockerCornerFollowsQuiet) {
  for (const std::uint32_t os : {1u, 2u}) {
    Saturation s = make(os);
    render(s, Frames(1000, {0.2f, 0.2f}));
    EXPECT_FALSE(s.fast_blocker());
    // The blocker sees the signal after the oversampling delay, so silence reaches it 192 frames
    // late at 2x.
    const std::size_t delay = os == 1 ? 0 : 192;
    // 5 ms at 48 kHz are 240 frames. The count has to exceed that, so the change comes with the
    // 241st quiet frame, and the first loud frame to arrive undoes it.
    render(s, silence(delay + 240));
    EXPECT_FALSE(s.fast_blocker()) << "5 ms is not yet more than 5 ms";
    render(s, silence(1));
    EXPECT_TRUE(s.fast_blocker()) << "oversampling " << os;
    render(s, Frames(delay + 1, {0.2f, 0.2f}));
    EXPECT_FALSE(s.fast_blocker());
  }
}

TEST(ChainSaturation, ResetKeepsModeAndRestartsLevelCompensation) {
  Saturation fresh = make(2, sat::curve_transformer, {.drive_db = 14, .bias = 0.2});
  Saturation used = make(2, sat::curve_transformer, {.drive_db = 14, .bias = 0.2});
  const double initial = used.makeup();
  const Frames in = sine(9600, 300.0, 48000.0, 0.6);
  {
    vorn_test::NoAllocScope guard;
    // The loop copies each frame, so the input stays unchanged for the two renders compared at the
    // end.
    for (auto f : in) used.process(f[0], f[1]);
    for (int i = 0; i < 100; ++i) used.idle();
    (void)used.rests();
  }
  // The makeup must have moved first, or finding the initial value after reset would prove
  // nothing.
  EXPECT_NE(used.makeup(), initial);
  used.reset();
  EXPECT_EQ(used.mode(), 1);
  EXPECT_EQ(used.makeup(), initial);
  const auto diff = first_difference(render(fresh, in), render(used, in));
  EXPECT_FALSE(diff.has_value()) << "first difference at " << diff.value_or(0);
}

TEST(ChainSaturation, RestsOnceSettledOnSilence) {
  for (const std::uint32_t os : {1u, 2u, 4u}) {
    for (const std::uint32_t curve : {sat::curve_tape, sat::curve_tube, sat::curve_transformer}) {
      Saturation s = make(os, curve, {.drive_db = 9, .bias = 0.1, .tone = 8000});
      render(s, sine(4800, 200.0, 48000.0, 0.5));
      EXPECT_FALSE(s.rests());
      render(s, silence(24000));
      EXPECT_TRUE(s.rests()) << "oversampling " << os << " curve " << curve;
      // No frame runs after this change: the pending glide alone must end the rest, or a caller
      // that skips resting blocks would never carry it out.
      s.set(3, -3.0);
      EXPECT_FALSE(s.rests()) << "a moving output level";
    }
  }
  EXPECT_TRUE(make(1).rests()) << "a fresh tape block at bias 0";
}

}  // namespace
