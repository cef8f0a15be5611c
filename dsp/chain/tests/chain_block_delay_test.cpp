/*
 * Checks the stereo delay: tail length, line size, echo positions, feedback and drive, seeded
 * wobble, and coming to rest. make() builds an instance from named settings, and most tests send
 * an impulse or a tone through it and look at the frames that come back. The output holds only the
 * echoes, without the dry input, so an impulse leaves its own frame at zero. Time and feedback can
 * be changed on a running instance through set(), by row number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/chain/src/delay.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::delay::Delay;
using namespace vorn_test::chain_block;

struct Settings {
  double time = 0.375;
  double feedback = 0.35;
  double tone = 4500.0;
  double low_cut = 120.0;
  double wobble = 0.2;
  double spread = 0.2;
  double drive = 0.2;
};

Delay make(Settings s, double rate = 48000.0, std::uint64_t seed = 11) {
  // The order is the row order that set() uses: time is 0 and feedback is 1. The closing 0.25 is
  // the mix.
  const std::vector<double> v{s.time, s.feedback, s.tone, s.low_cut, s.wobble, s.spread, s.drive, 0.25};
  return Delay(v, seed, vorn_base::ProcessSpec{rate});
}

TEST(ChainDelay, TailLengths) {
  struct Case {
    Settings s;
    double rate;
    std::uint64_t frames;
  };
  // The tail is time * 1.07 * repeats + 0.05 s, where repeats is the count needed to fall by 60
  // dB, -6 / log10(feedback), and at least 2. The defaults give 13.16 repeats, 5.33 s or 255858
  // frames. Feedback 0 takes the minimum of 2: 0.8525 s, or 40920 frames.
  const Case cases[] = {
      {{}, 48000.0, 255858},
      {{.feedback = 0.0}, 48000.0, 40920},
      {{.feedback = 0.001}, 48000.0, 40920},
      // -6 / log10(0.95) = 269.33... repeats
      {{.feedback = 0.95}, 48000.0, static_cast<std::uint64_t>((0.375 * 1.07 * (-6.0 / std::log10(0.95)) + 0.05) * 48000.0)},
      {{.time = 2.0, .feedback = 0.0}, 8000.0, static_cast<std::uint64_t>((2.0 * 1.07 * 2.0 + 0.05) * 8000.0)},
  };
  for (const Case& c : cases) {
    const Delay d = make(c.s, c.rate);
    EXPECT_EQ(d.tail_frames(), c.frames) << "feedback " << c.s.feedback << " at " << c.rate;
  }
  Delay d = make({});
  d.set(1, 0.0);
  EXPECT_EQ(d.tail_frames(), 40920u) << "the tail follows the target at once";
}

TEST(ChainDelay, LineSizedForTheLongestSway) {
  // The lengths are powers of two. At 48000 Hz, 65536 frames would last only 1.37 s, too short for
  // a 2 s delay, while 131072 last 2.73 s.
  EXPECT_EQ(make({}, 44100.0).left_line().len(), 131072u);
  EXPECT_EQ(make({}, 48000.0).left_line().len(), 131072u);
  EXPECT_EQ(make({}, 384000.0).left_line().len(), 1048576u);
}

TEST(ChainDelay, FixedEchoWithoutWobble) {
  for (const double rate : {8000.0, 48000.0, 96000.0, 384000.0}) {
    // 0.1 s and 0.107 s are whole frame counts at these rates.
    Delay d = make({.time = 0.1, .feedback = 0.0, .wobble = 0.0, .spread = 1.0}, rate);
    // Full spread makes the right delay 7 percent longer than the left. Rounding is needed because
    // products such as 0.107 * rate may fall just under the whole number.
    const auto left_at = static_cast<std::size_t>(std::lround(0.1 * rate));
    const auto right_at = static_cast<std::size_t>(std::lround(0.107 * rate));
    const Frames out = render(d, impulse(3 * right_at, {1.0f, 1.0f}));
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double want_l = i == left_at ? 1.0 : 0.0;
      const double want_r = i == right_at ? 1.0 : 0.0;
      ASSERT_NEAR(out[i][0], want_l, 1e-6) << "left frame " << i << " at " << rate;
      ASSERT_NEAR(out[i][1], want_r, 1e-6) << "right frame " << i << " at " << rate;
    }
  }
}

TEST(ChainDelay, FeedbackZeroGivesOneEchoAndRepeatsDecay) {
  Delay once = make({.time = 0.01, .feedback = 0.0, .wobble = 0.0, .spread = 0.0});
  const Frames one = render(once, impulse(4800, {1.0f, 1.0f}));
  EXPECT_NEAR(one[480][0], 1.0, 1e-6);
  // The rest of the run spans nine more delay times, so a leak in the feedback path would show.
  EXPECT_EQ(peak(Frames(one.begin() + 481, one.end())), 0.0) << "no second echo";

  // The tone and low cut are opened wide so that the loop filters barely colour the repeats and
  // feedback alone sets their ratio.
  Delay d = make({.time = 0.01, .feedback = 0.5, .tone = 20000.0, .low_cut = 20.0, .wobble = 0.0, .drive = 0.0});
  const Frames out = render(d, impulse(2000, {1.0f, 1.0f}));
  EXPECT_NEAR(out[480][0], 1.0, 1e-6) << "the first echo is unfiltered";
  // The windows surround frames 960 and 1440, the second and third multiples of the 480 frame
  // delay, with room for the filters to shift the peak.
  const double e2 = peak(Frames(out.begin() + 950, out.begin() + 1000));
  const double e3 = peak(Frames(out.begin() + 1430, out.begin() + 1480));
  EXPECT_GT(e2, 0.4);
  EXPECT_LE(e2, 0.5);
  EXPECT_NEAR(e3 / e2, 0.5, 0.1) << e3 << " after " << e2;
}

TEST(ChainDelay, DriveKeepsUnitySmallSignalGain) {
  auto echoes = [](double drive) {
    Delay d = make({.time = 0.01, .feedback = 0.9, .wobble = 0.0, .drive = drive});
    Frames in = silence(4000);
    // At 1e-4 the saturation is practically linear, so full drive must match no drive unless it
    // changes the loop gain.
    in[0] = {1e-4f, 1e-4f};
    return render(d, in);
  };
  const Frames clean = echoes(0.0);
  const Frames driven = echoes(1.0);
  for (std::size_t i = 0; i < clean.size(); ++i)
    ASSERT_NEAR(driven[i][0], clean[i][0], 1e-9) << "frame " << i;
  // A loud repeat is squashed by the saturation.
  Delay loud = make({.time = 0.01, .feedback = 0.9, .wobble = 0.0, .drive = 1.0});
  const Frames out = render(loud, impulse(1000, {1.0f, 1.0f}));
  // Starting at 900 leaves out the first echo at 480, which has not yet passed through the loop,
  // and catches the second near 960.
  EXPECT_LT(peak(Frames(out.begin() + 900, out.end())), 0.3);
}

TEST(ChainDelay, SameSeedRepeatsAndSeedsDiffer) {
  const Frames in = sine(24000, 440.0, 48000.0, 0.5);
  Delay a = make({.wobble = 1.0}, 48000.0, 5);
  Delay b = make({.wobble = 1.0}, 48000.0, 5);
  Delay c = make({.wobble = 1.0}, 48000.0, 6);
  const Frames oa = render(a, in);
  EXPECT_FALSE(first_difference(oa, render(b, in)).has_value());
  EXPECT_TRUE(first_difference(oa, render(c, in)).has_value());
}

TEST(ChainDelay, TailReachesExactZeroAndRests) {
  Delay d = make({.time = 0.02, .feedback = 0.5});
  EXPECT_TRUE(d.rests());
  render(d, sine(4800, 300.0, 48000.0, 0.8));
  EXPECT_FALSE(d.rests());
  Frames out;
  VORN_EXPECT_NO_ALLOC({
    for (int block = 0; block < 400 && !d.rests(); ++block) {
      // Rest is tested once per block of 4800 frames, and the cap of 400 blocks, 40 s, keeps a
      // tail that never ends from hanging the test.
      for (int i = 0; i < 4800; ++i) {
        float l = 0.0f, r = 0.0f;
        d.process(l, r);
      }
    }
  });
  ASSERT_TRUE(d.rests());
  const Frames after = render(d, silence(4800));
  // Exact zero is required: a resting delay may be skipped by its caller, so a faint remainder
  // would be cut off audibly or return later.
  EXPECT_EQ(peak(after), 0.0);
}

TEST(ChainDelay, ResetClearsTheLines) {
  const Frames in = sine(9600, 300.0, 48000.0, 0.8);
  Delay a = make({.time = 0.05});
  render(a, in);
  // Without cleared lines the stored tone would come out in the very first frames of silence.
  a.reset();
  // The feedback filters keep their states, but nothing of the past input echoes.
  const Frames after = render(a, silence(2400));
  EXPECT_EQ(peak(after), 0.0);
}

TEST(ChainDelay, IdleKeepsTheModulationClock) {
  // Idling advances the sway exactly as processing silence does.
  Delay a = make({.wobble = 1.0});
  Delay b = make({.wobble = 1.0});
  process_and_idle(a, b, 20000);
  // One second of tone after the idle stretch would expose any difference in the phase of the
  // sway.
  const Frames in = sine(48000, 440.0, 48000.0, 0.5);
  EXPECT_FALSE(first_difference(render(a, in), render(b, in)).has_value());
}

TEST(ChainDelay, TimeChangeGlides) {
  const double rate = 48000.0;
  Delay d = make({.time = 0.1, .feedback = 0.0, .wobble = 0.0}, rate);
  const Frames in = sine(96000, 200.0, rate, 0.5);
  Frames out = in;
  double largest_step = 0.0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i == 24000) d.set(0, 1.0);
    d.process(out[i][0], out[i][1]);
    // The first echo starts at frame 4800, so its onset is left out. A 200 Hz sine of amplitude
    // 0.5 moves at most 0.013 per frame, and 0.034 at 520 Hz, so a step of 0.1 would mean a jump
    // in the read position.
    if (i > 4801) largest_step = std::max(largest_step, std::fabs(double{out[i][0]} - out[i - 1][0]));
  }
  // The glide bends the pitch (up to about 520 Hz here) but never jumps.
  EXPECT_LT(largest_step, 0.1);
}

}  // namespace
