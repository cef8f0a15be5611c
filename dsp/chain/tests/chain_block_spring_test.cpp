/*
 * Checks the spring tank on its tuning, its sleep and wake cycle, its stereo width and its tail.
 * Audio enters through process() and wakes the tank; once the ring has died away the tank sleeps
 * and gives exact zeros. Parameter changes go through set() and reach the filters while frames are
 * processed, but the reported tail follows at once. Replay tests compare a fresh tank with one
 * that was run and then reset.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/chain/src/spring.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::chain::spring::Spring;
using namespace vorn_test::chain_block;

// decay, tone, drive_db, width, mix
std::vector<double> defaults() { return {2, 4500, 6, 1, 1}; }

TEST(ChainSpring, StretchDispersionAndGains) {
  struct Case {
    double rate;
    std::size_t stretch;
  };
  for (const Case c : {Case{8000, 1}, Case{44100, 5}, Case{48000, 5}, Case{96000, 11}, Case{384000, 43}}) {
    auto v = defaults();
    // A longer decay needs loop gains closer to one, so 6 s tests the 0.999 ceiling harder than
    // the default 2 s would. A gain of one or more would keep a loop from dying away.
    v[0] = 6.0;
    const Spring s(v, 3, vorn_base::ProcessSpec{c.rate});
    EXPECT_EQ(s.stretch(), c.stretch) << "rate " << c.rate;
    EXPECT_GT(s.dispersion(), 0.05);
    EXPECT_LT(s.dispersion(), 0.4);
    for (const double g : s.feedback_gains()) {
      EXPECT_LE(g, 0.999) << "rate " << c.rate;
      EXPECT_GT(g, 0.5) << "rate " << c.rate;
    }
    // The loops last 37, 43.5 and 51 ms in all.
    EXPECT_LT(s.delays()[0], s.delays()[1]);
    EXPECT_LT(s.delays()[1], s.delays()[2]);
  }
  // At 8 kHz the band's low-pass sits at 3600 Hz.
  const Spring low(defaults(), 2, vorn_base::ProcessSpec{8000.0});
  const auto lp = vorn_dsp::biquad::Coefficients::rbj(vorn_dsp::biquad::FilterType::Lowpass, 8000, 3600, 0.5412, 0);
  EXPECT_EQ(low.band_filters()[2].coefficients, *lp);
}

TEST(ChainSpring, SpringsOption) {
  EXPECT_EQ(Spring(defaults(), 2, vorn_base::ProcessSpec{48000}).springs(), 2u);
  EXPECT_EQ(Spring(defaults(), 3, vorn_base::ProcessSpec{48000}).springs(), 3u);
  // Counts outside the range are pulled in and not refused: 7 becomes 3 and 0 becomes 2.
  EXPECT_EQ(Spring(defaults(), 7, vorn_base::ProcessSpec{48000}).springs(), 3u);
  EXPECT_EQ(Spring(defaults(), 0, vorn_base::ProcessSpec{48000}).springs(), 2u);
  Spring two(defaults(), 2, vorn_base::ProcessSpec{48000});
  Spring three(defaults(), 3, vorn_base::ProcessSpec{48000});
  Frames in = silence(9600);
  in[0] = {0.5f, 0.5f};
  EXPECT_NE(first_difference(render(two, in), render(three, in)), std::nullopt);
  // D_2 sets the sleep threshold with two springs too.
  EXPECT_EQ(two.sleep_after(), three.sleep_after());
  // At 48 kHz this is the third loop's delay plus 2400 + 160 = 2560 frames, so delays() must hold
  // a third entry even for a two-spring tank.
  EXPECT_EQ(two.sleep_after(), two.delays()[2] + 480 * 5 + 160);
}

TEST(ChainSpring, SleepsWakesAndSleepsAgain) {
  for (const double rate : {8000.0, 48000.0}) {
    Spring s(defaults(), 3, vorn_base::ProcessSpec{rate});
    EXPECT_TRUE(s.asleep());
    // A tenth of a second of pure silence must leave the tank asleep, so zeros alone never count
    // as a wake-up.
    Frames buffer = silence(static_cast<std::size_t>(rate / 10));
    VORN_EXPECT_NO_ALLOC({
      for (auto& f : buffer) s.process(f[0], f[1]);
    });
    EXPECT_EQ(peak(buffer), 0.0);
    EXPECT_TRUE(s.asleep());

    // A click wakes it; the tank rings and then sleeps with exact zeros.
    buffer.assign(static_cast<std::size_t>(rate), {0.0f, 0.0f});
    buffer[0] = {0.5f, -0.25f};
    std::size_t frames = 0;
    bool slept = false;
    bool woke = false;
    VORN_EXPECT_NO_ALLOC({
      while (frames < static_cast<std::size_t>(40 * rate)) {
        // The state is read after each frame, because a tank that woke and slept again inside one
        // buffer would look untouched at its end.
        for (auto& f : buffer) {
          s.process(f[0], f[1]);
          woke = woke || !s.asleep();
        }
        frames += buffer.size();
        // The size test skips the first buffer, the one with the click, so sleep is accepted from
        // the second buffer on. The 40 s limit on the outer loop ends the test if the tank never
        // settles.
        if (s.asleep() && frames > buffer.size()) {
          slept = true;
          break;
        }
        // Assigning the same size reuses the vector's storage, which keeps the refill legal inside
        // the no-allocation guard.
        buffer.assign(buffer.size(), {0.0f, 0.0f});
      }
    });
    EXPECT_TRUE(woke);
    ASSERT_TRUE(slept) << "rate " << rate;
    // Sleep is noticed at buffer ends, up to one buffer late, so the bound allows one buffer
    // beyond the tail.
    EXPECT_LT(frames, s.tail_frames() + buffer.size()) << "the tail covers the ring-out";
    float l = 0.0f, r = 0.0f;
    s.process(l, r);
    EXPECT_EQ(l, 0.0f);
    EXPECT_EQ(r, 0.0f);
  }
}

TEST(ChainSpring, RingsWithTheChirpOfItsLoops) {
  Spring s(defaults(), 2, vorn_base::ProcessSpec{48000});
  Frames in = silence(48000);
  in[0] = {0.5f, 0.5f};
  const Frames out = render(s, in);
  // Nothing before the shortest loop's first pass, then an echo.
  EXPECT_GT(peak(out, 1000), 1e-3);
  // Half a second after the click the loops must still be sounding, so a single echo would not
  // pass.
  EXPECT_GT(rms(out, 24000), 1e-5);
}

TEST(ChainSpring, WidthZeroIsMono) {
  auto v = defaults();
  v[3] = 0.0;
  Spring s(v, 3, vorn_base::ProcessSpec{44100});
  Frames in = sine(8000, 300, 44100, 0.3);
  // The channels differ in level and sign, so any side signal or dry input left in the output
  // would break the exact equality.
  for (auto& f : in) f[1] = -0.2f * f[0];
  for (const auto& f : render(s, in)) ASSERT_EQ(f[0], f[1]);
}

TEST(ChainSpring, ToneRetunesWithoutClearing) {
  Spring s(defaults(), 2, vorn_base::ProcessSpec{48000});
  (void)render(s, sine(4800, 300, 48000, 0.3));
  // This is a copy, so it keeps the old coefficients while the tank retunes its own filter.
  const auto before = s.tone_filters()[0];
  s.set(1, 1000.0);
  (void)render(s, sine(16, 300, 48000, 0.3));
  const auto after = s.tone_filters()[0];
  EXPECT_NE(after.coefficients, before.coefficients);
  // A non-zero output memory shows that the retune swapped coefficients and kept the running
  // state; clearing it would click.
  EXPECT_NE(after.y1, 0.0);
  EXPECT_EQ(s.tone_filters()[0].coefficients, s.tone_filters()[2].coefficients);
}

TEST(ChainSpring, TailFollowsTheLongerDecay) {
  Spring s(defaults(), 3, vorn_base::ProcessSpec{48000});
  const std::uint64_t two = s.tail_frames();
  // The bound takes decay as the seconds for a 60 dB fall and asks for 170 dB: 2 s gives 272000
  // frames, 6 s gives 816000.
  EXPECT_GE(two, static_cast<std::uint64_t>(48000 * 2.0 * 170 / 60));
  s.set(0, 6.0);
  EXPECT_GT(s.tail_frames(), two);
  EXPECT_GE(s.tail_frames(), static_cast<std::uint64_t>(48000 * 6.0 * 170 / 60));
}

TEST(ChainSpring, ResetSleepsAndReplays) {
  Spring a(defaults(), 3, vorn_base::ProcessSpec{48000});
  Spring b(defaults(), 3, vorn_base::ProcessSpec{48000});
  (void)render(b, sine(4800, 300, 48000, 0.3));  // whole control periods and stage phases
  VORN_EXPECT_NO_ALLOC({ b.reset(); });
  EXPECT_TRUE(b.asleep());
  Frames in = silence(9600);
  in[0] = {0.5f, 0.5f};
  EXPECT_EQ(first_difference(render(a, in), render(b, in)), std::nullopt);
}

}  // namespace
