/*
 * Checks the compressor against its static curve, its timing and its refusals, and then its
 * shortcuts against frame-by-frame processing. Sound goes through `process` or `process_block`,
 * delayed by the look-ahead, while the gain is worked out from the undelayed input; many checks
 * therefore shift output against input by `lookahead()`. State carries over from call to call, so
 * tests first run silence until the gain has settled. New settings arrive either through
 * `set_targets`, which waits for a 128-frame boundary and keeps the state, or through `configure`,
 * which restarts.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <span>
#include <vector>

#include "dsp/blocks/src/compressor.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/signals.h"

using vorn_dsp::Error;
using vorn_dsp::compressor::Compressor;
using vorn_dsp::compressor::Curve;
using vorn_dsp::compressor::Frame;
using vorn_dsp::compressor::Settings;

namespace {

// The first and last are the ends of the accepted range of rates.
constexpr double rates[] = {8000.0, 44100.0, 48000.0, 96000.0, 384000.0};
constexpr float qnan = std::numeric_limits<float>::quiet_NaN();

// Threshold -20 dB, hard knee, 4:1, 10 ms attack, 100 ms release.
constexpr Settings hard{-20.0f, 0.0f, 4.0f, 0.01f, 0.1f};
// Threshold -30 dB, 12 dB knee, 6:1, 5 ms attack, 200 ms release.
constexpr Settings soft{-30.0f, 12.0f, 6.0f, 0.005f, 0.2f};
// A ratio of 1 leaves the level alone, so only the delay and the gain's start-up show.
constexpr Settings neutral{0.0f, 0.0f, 1.0f, 0.003f, 0.25f};

Compressor make(const Settings& s, double rate) {
  auto c = Compressor::make(s, vorn_base::ProcessSpec{rate});
  EXPECT_TRUE(c.has_value()) << "rate " << rate;
  return std::move(c).value();
}

float db(double x) { return static_cast<float>(20.0 * std::log10(x)); }

// Runs `frames` frames of one value on both channels; returns the left outputs.
std::vector<float> run(Compressor& c, std::size_t frames, float value) {
  // The compressor keeps its state afterwards, so successive calls act as one continuous signal.
  std::vector<float> out(frames);
  for (float& o : out) o = c.process({value, value})[0];
  return out;
}

}  // namespace

TEST(Compressor, LookaheadFromTheRate) {
  struct Case { double rate; std::uint32_t frames; };
  // The look-ahead is 6 ms rounded down and capped at 1023 frames: 44100 gives 264.6, so 264;
  // 170000 gives 1020, just under the cap; 192000 would give 1152 and is cut to 1023.
  for (const Case c : {Case{8000.0, 48}, Case{44100.0, 264}, Case{48000.0, 288}, Case{96000.0, 576},
                       Case{170000.0, 1020}, Case{192000.0, 1023}, Case{384000.0, 1023}}) {
    EXPECT_EQ(make(neutral, c.rate).lookahead(), c.frames) << "rate " << c.rate;
  }
}

TEST(Compressor, RefusesBadRatesAndSettings) {
  for (const double rate : {7999.0, 384000.5, 0.0, -48000.0, std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity()}) {
    const auto c = Compressor::make(neutral, vorn_base::ProcessSpec{rate});
    ASSERT_FALSE(c.has_value()) << "rate " << rate;
    EXPECT_EQ(c.error(), Error::InvalidParameter) << "rate " << rate;
  }
  for (const double rate : {8000.0, 384000.0}) EXPECT_TRUE(Compressor::make(neutral, vorn_base::ProcessSpec{rate}).has_value());

  // Each entry breaks one field and keeps the others in range. The limits are -100 to 0 dB for the
  // threshold, 0 to 40 dB for the knee, 1 to 20 for the ratio, and 0 to 1 second for attack and
  // release.
  const Settings bad[] = {
      {-101.0f, 0.0f, 1.0f, 0.0f, 0.0f}, {0.5f, 0.0f, 1.0f, 0.0f, 0.0f},   {0.0f, 41.0f, 1.0f, 0.0f, 0.0f},
      {0.0f, -1.0f, 1.0f, 0.0f, 0.0f},   {0.0f, 0.0f, 0.5f, 0.0f, 0.0f},   {0.0f, 0.0f, 21.0f, 0.0f, 0.0f},
      {0.0f, 0.0f, 1.0f, 1.5f, 0.0f},    {0.0f, 0.0f, 1.0f, -0.1f, 0.0f},  {0.0f, 0.0f, 1.0f, 0.0f, -0.1f},
      {0.0f, 0.0f, 1.0f, 0.0f, 1.01f},   {qnan, 0.0f, 1.0f, 0.0f, 0.0f},   {0.0f, qnan, 1.0f, 0.0f, 0.0f},
      {0.0f, 0.0f, qnan, 0.0f, 0.0f},    {0.0f, 0.0f, 1.0f, qnan, 0.0f},   {0.0f, 0.0f, 1.0f, 0.0f, qnan},
  };
  // The same settings are also offered to a running compressor, since `configure` and
  // `set_targets` have to refuse them too and leave its settings as they were.
  Compressor running = make(hard, 48000.0);
  for (const Settings& s : bad) {
    const auto c = Compressor::make(s, vorn_base::ProcessSpec{48000.0});
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), Error::InvalidParameter);
    const auto configured = running.configure(s);
    ASSERT_FALSE(configured.has_value());
    EXPECT_EQ(configured.error(), Error::InvalidParameter);
    const auto targeted = running.set_targets(s);
    ASSERT_FALSE(targeted.has_value());
    EXPECT_EQ(targeted.error(), Error::InvalidParameter);
  }
  EXPECT_EQ(running.settings(), hard);
  // The edges of every range are accepted.
  EXPECT_TRUE(Compressor::make({-100.0f, 40.0f, 20.0f, 1.0f, 1.0f}, vorn_base::ProcessSpec{48000.0}).has_value());
  EXPECT_TRUE(Compressor::make({0.0f, 0.0f, 1.0f, 0.0f, 0.0f}, vorn_base::ProcessSpec{48000.0}).has_value());
}

TEST(Compressor, RefusedConfigureChangesNothing) {
  Compressor a = make(hard, 48000.0);
  Compressor b = make(hard, 48000.0);
  std::vector<float> oa, ob;
  for (int n = 0; n < 4000; ++n) {
    const auto x = static_cast<float>(0.9 * std::sin(0.01 * n));
    // Both calls are refused for a single bad field, the ratio in one and the attack in the other.
    // The run goes on well past the next boundary at frame 1024, where a target wrongly kept would
    // take over.
    if (n == 1000) {
      EXPECT_FALSE(a.configure({0.0f, 0.0f, 0.5f, 0.0f, 0.0f}).has_value());
      EXPECT_FALSE(a.set_targets({0.0f, 0.0f, 1.0f, 2.0f, 0.0f}).has_value());
    }
    oa.push_back(a.process({x, -x})[0]);
    ob.push_back(b.process({x, -x})[0]);
  }
  EXPECT_EQ(vorn_test::first_difference<float>(oa, ob), std::nullopt);
}

TEST(Compressor, StaticCurve) {
  // Ratio 1 with no knee: unity gain everywhere and no make-up.
  for (const float threshold : {0.0f, -20.0f, -100.0f}) {
    const Curve c = Curve::make(threshold, 0.0f, 1.0f);
    for (const float x : {1e-5f, 0.001f, 0.1f, 0.5f, 1.0f, 4.0f}) {
      EXPECT_NEAR(c.gain(x), 1.0f, 2e-6f) << "threshold " << threshold << " x " << x;
    }
    EXPECT_NEAR(c.makeup(), 1.0f, 2e-6f) << "threshold " << threshold;
  }
  // At a threshold of 0 dB the make-up is exactly 1, with no rounding; the lower thresholds above
  // only come close.
  EXPECT_EQ(Curve::make(0.0f, 0.0f, 1.0f).makeup(), 1.0f);

  // Hard knee 4:1 above -20 dB: full scale comes out at -15 dB, and make-up
  // gives back 60 % of that: +9 dB.
  const Curve h = Curve::make(-20.0f, 0.0f, 4.0f);
  // 0.05 is about -26 dB, below the threshold, where the gain is exactly 1 and not merely near it.
  EXPECT_EQ(h.gain(0.05f), 1.0f);
  EXPECT_NEAR(db(h.output(1.0f)), -15.0f, 1e-4f);
  // 0.5 is about -6 dB, 14 dB over the threshold. A quarter of that remains, so it comes out near
  // -16.5 dB.
  EXPECT_NEAR(db(h.output(0.5f)), -20.0f + (db(0.5) + 20.0f) / 4.0f, 1e-4f);
  EXPECT_NEAR(db(h.makeup()), 9.0f, 1e-4f);

  // Soft knee: continuous at both ends, never above the input, and its slope at
  // the top meets the ratio's.
  for (const float ratio : {1.5f, 4.0f, 20.0f}) {
    const Curve c = Curve::make(-30.0f, 12.0f, ratio);
    EXPECT_NEAR(c.output(c.threshold * 1.0001f), c.threshold, c.threshold * 1e-3f);
    EXPECT_NEAR(db(c.output(c.knee_top * 0.99999f)), db(c.output(c.knee_top)), 1e-3f) << "ratio " << ratio;
    float last = 0.0f;
    // Steps of 5 % from -80 dB to about +6 dB, through the knee and out on both sides.
    for (float x = 1e-4f; x < 2.0f; x *= 1.05f) {
      const float out = c.output(x);
      EXPECT_LE(out, x * 1.000001f) << "x " << x;
      // A louder input must never come out quieter than a softer one.
      EXPECT_GE(out, last) << "x " << x;
      last = out;
    }
    const float below = c.knee_top / 1.01f;
    // Slope in dB out per dB in, over the last 1 % below the knee's top. The curve is still
    // bending there, hence the wide tolerance of 15 %.
    const float slope = (db(c.output(c.knee_top)) - db(c.output(below))) / (db(c.knee_top) - db(below));
    EXPECT_NEAR(slope, 1.0f / ratio, 0.15f / ratio) << "ratio " << ratio;
    const float above = c.knee_top * 2.0f;
    const float straight = (db(c.output(above)) - db(c.output(c.knee_top))) / (db(above) - db(c.knee_top));
    // Above the knee the line is straight: at 4:1, doubling the input adds 6 dB going in and 1.5
    // dB coming out.
    EXPECT_NEAR(straight, 1.0f / ratio, 1e-3f) << "ratio " << ratio;
  }
}

TEST(Compressor, ImpulseComesOutExactlyTheLookaheadLater) {
  for (const double rate : rates) {
    for (const Settings& s : {neutral, hard, soft}) {
      Compressor c = make(s, rate);
      const auto settle = static_cast<std::size_t>(rate);  // one second: the start-up dip has recovered
      for (std::size_t n = 0; n < settle; ++n) ASSERT_EQ(c.process({0.0f, 0.0f})[0], 0.0f);
      // Quieter than -80 dBFS: the detector ignores it. The detector's
      // single-precision rise stalls a little short of 1 (more so at high
      // rates), hence the tolerance on the gain.
      const float left = 0.00007f;
      const float right = -0.00003f;
      const std::uint32_t d = c.lookahead();
      // Runs to more than twice the look-ahead, so an impulse that came out a second time would be
      // caught.
      for (std::uint32_t n = 0; n <= 2 * d + 2; ++n) {
        const Frame out = c.process(n == 0 ? Frame{left, right} : Frame{0.0f, 0.0f});
        if (n == d) {
          EXPECT_NEAR(out[0] / left, c.makeup(), 1e-3f * c.makeup()) << "rate " << rate;
          EXPECT_NEAR(out[1] / right, c.makeup(), 1e-3f * c.makeup()) << "rate " << rate;
          // The gain comes from the louder channel and goes to both; separate gains would shift
          // the stereo image.
          EXPECT_NEAR(out[0] / left, out[1] / right, 1e-6f * c.makeup()) << "both channels get one gain";
        } else {
          ASSERT_EQ(out[0], 0.0f) << "frame " << n << " of look-ahead " << d << " at " << rate;
          ASSERT_EQ(out[1], 0.0f) << "frame " << n << " of look-ahead " << d << " at " << rate;
        }
      }
    }
  }
}

TEST(Compressor, QuietSignalIsNeverReduced) {
  for (const double rate : {8000.0, 48000.0}) {
    // With -100 dB and 20:1, full scale would come out at -95 dB, so a detector that heeded this
    // signal would turn it down heavily. Its peak of 0.0001 is -80 dB, the level up to which the
    // detector takes the gain as 1.
    Compressor c = make({-100.0f, 0.0f, 20.0f, 0.0f, 0.0f}, rate);
    run(c, static_cast<std::size_t>(rate), 0.0f);
    std::vector<float> in, out;
    for (int n = 0; n < 20000; ++n) {
      const auto x = static_cast<float>(0.0001 * std::sin(0.05 * n));
      in.push_back(x);
      out.push_back(c.process({x, x})[0]);
    }
    const std::uint32_t d = c.lookahead();
    // Earlier outputs are still the silence that was in the delay line.
    for (std::size_t n = d; n < out.size(); ++n) {
      // A zero input has no gain to measure, and dividing by it would give NaN.
      if (in[n - d] == 0.0f) continue;
      ASSERT_NEAR(out[n] / in[n - d], c.makeup(), 1e-3f * c.makeup()) << "frame " << n << " at " << rate;
    }
  }
}

TEST(Compressor, SilenceGivesExactZeros) {
  for (const double rate : rates) {
    Compressor c = make(soft, rate);
    for (const float o : run(c, 3000, 0.0f)) ASSERT_EQ(o, 0.0f);
    Compressor d = make(soft, rate);
    // The delay line is passed through completely, as 3000 frames exceed the longest look-ahead of
    // 1023. The comparison takes -0.0 and 0.0 as equal.
    for (int n = 0; n < 3000; ++n) {
      const Frame out = d.process({-0.0f, 0.0f});
      ASSERT_EQ(out[0], 0.0f);
      ASSERT_EQ(out[1], 0.0f);
    }
  }
}

TEST(Compressor, SettlesAtTheStaticGainWithinTheAttack) {
  for (const double rate : rates) {
    Compressor c = make(hard, rate);
    run(c, static_cast<std::size_t>(rate), 0.0f);
    // A full-scale step: -15 dB of static gain, +9 dB of make-up.
    const auto attack = static_cast<std::size_t>(0.01 * rate);
    // Time for the step to leave the delay line, for the attack, and then half a second to settle.
    const std::vector<float> out = run(c, c.lookahead() + attack + 64 + static_cast<std::size_t>(rate / 2), 1.0f);
    const float settled = db(out.back());
    EXPECT_NEAR(settled, -6.0f, 0.05f) << "rate " << rate;
    // Within the attack time (plus the 32-frame control step) the gain has come
    // within about 0.25 dB of where it settles.
    const float after_attack = db(out[c.lookahead() + attack + 32]);
    EXPECT_NEAR(after_attack, settled, 0.3f) << "rate " << rate;
    // A quarter of the attack after the step arrives, the gain must still be over 1 dB from its
    // goal. Without a lower bound on the time, an instant attack would pass.
    EXPECT_GT(db(out[c.lookahead() + attack / 4]), settled + 1.0f) << "rate " << rate << ": too fast";
    // The reading for the meters follows, in dB of gain (make-up excluded).
    EXPECT_NEAR(c.reduction_db(), -15.0f, 0.1f) << "rate " << rate;

    // Release: back to silence-level signal, the gain returns to unity from below.
    const std::vector<float> rel = run(c, c.lookahead() + static_cast<std::size_t>(rate), 0.00005f);
    float last = 0.0f;
    // Until then the full-scale signal is still coming out of the delay line.
    for (std::size_t n = c.lookahead() + 1; n < rel.size(); ++n) {
      // Dividing by the make-up as well leaves the compressor's own gain, which cannot exceed 1.
      const float g = rel[n] / (0.00005f * c.makeup());
      ASSERT_LE(g, 1.0f) << "frame " << n;
      ASSERT_GE(g, last * 0.9999f) << "frame " << n << ": the release does not dip";
      last = g;
    }
    EXPECT_GT(last, 0.999f) << "rate " << rate;
  }
}

TEST(Compressor, ReductionReadingMovesOnlyEvery128Frames) {
  Compressor c = make(soft, 48000.0);
  float reading = c.reduction_db();
  EXPECT_EQ(reading, 0.0f);
  int changes = 0;
  for (int n = 1; n <= 20000; ++n) {
    // The first 5000 frames peak at -40 dB, below the threshold of -30 dB; after that the signal
    // is full scale and is compressed.
    const auto x = static_cast<float>(std::sin(0.003 * n) * (n > 5000 ? 1.0 : 0.01));
    c.process({x, 0.5f * x});
    if (c.reduction_db() != reading) {
      ++changes;
      // `n` starts at 1, so it counts the frames processed so far, and a new reading belongs to
      // the frame that completes a group of 128.
      EXPECT_EQ(n % 128, 0) << "reading changed after frame " << n;
      reading = c.reduction_db();
    }
  }
  // There are 156 boundaries in 20000 frames. A reading that stayed put would pass the check in
  // the loop, so some movement is required.
  EXPECT_GT(changes, 10);
  EXPECT_LT(reading, -1.0f);
}

TEST(Compressor, TargetsTakeOverAtTheNext128FrameBoundary) {
  const Settings next{-40.0f, 6.0f, 10.0f, 0.002f, 0.05f};
  // `set_at` is the frame before which the new settings are handed over. A value beyond the 2000
  // frames means they never are.
  auto render = [&](int set_at, std::vector<float>& out) {
    Compressor c = make(soft, 48000.0);
    for (int n = 0; n < 2000; ++n) {
      if (n == set_at) {
        EXPECT_TRUE(c.set_targets(next).has_value());
      }
      const auto x = static_cast<float>(0.8 * std::sin(0.02 * n));
      out.push_back(c.process({x, x})[1]);
    }
    EXPECT_EQ(c.settings(), set_at < 2000 ? next : soft);
  };
  std::vector<float> early, late, after, never;
  // Boundaries lie at multiples of 128. Settings given before frame 300 or 383 wait for 384; given
  // before 385 they have just missed it and wait for 512.
  render(300, early);
  render(383, late);
  render(385, after);
  render(1 << 30, never);
  EXPECT_EQ(vorn_test::first_difference<float>(early, late), std::nullopt) << "both take over at frame 384";
  const auto changed = vorn_test::first_difference<float>(early, never);
  ASSERT_TRUE(changed.has_value());
  EXPECT_GE(*changed, 384u) << "the gain state is kept until the boundary";
  const auto later = vorn_test::first_difference<float>(after, never);
  ASSERT_TRUE(later.has_value());
  EXPECT_GE(*later, 512u);
  // No restart: the delay line still holds its signal across the takeover.
  EXPECT_NE(early[384 + 10], 0.0f);
}

TEST(Compressor, ConfigureRestartsAsNew) {
  for (const double rate : {8000.0, 96000.0}) {
    Compressor used = make(hard, rate);
    // Leaves signal in the delay line and a reduced gain behind, so anything `configure` forgot to
    // reset would make the two outputs differ.
    run(used, 5000, 0.7f);
    ASSERT_TRUE(used.configure(soft).has_value());
    EXPECT_EQ(used.reduction_db(), 0.0f);
    Compressor fresh = make(soft, rate);
    std::vector<float> a, b;
    for (int n = 0; n < 6000; ++n) {
      const auto x = static_cast<float>(std::sin(0.013 * n) * std::sin(0.0007 * n));
      a.push_back(used.process({x, 0.2f})[0]);
      b.push_back(fresh.process({x, 0.2f})[0]);
    }
    EXPECT_EQ(vorn_test::first_difference<float>(a, b), std::nullopt) << "rate " << rate;
  }
}

TEST(Compressor, NonFiniteInputDoesNotPoisonTheGain) {
  Compressor c = make(hard, 48000.0);
  run(c, 48000, 0.1f);
  // NaN on both channels, then infinity on one, then NaN beside a normal sample: the detector
  // takes the larger of the two magnitudes, so a bad channel with a good one is a case of its own.
  c.process({qnan, qnan});
  c.process({std::numeric_limits<float>::infinity(), 0.0f});
  c.process({0.5f, qnan});
  const std::vector<float> out = run(c, 48000, 0.1f);
  EXPECT_TRUE(std::isfinite(out.back()));
  // 0.1 is -20 dB, right at the threshold, so the curve's gain is about 1 and the output settles
  // at the input times the make-up.
  EXPECT_NEAR(out.back(), 0.1f * c.makeup() * c.curve().gain(0.1f), 1e-3f);
}

TEST(Compressor, RecoversFromAHugeFiniteBurst) {
  // Levels near the top of single precision drive the static gain below the
  // normal range, so the warped gain is flushed to exactly 0; the release must
  // still bring it back and the reading must stay a number.
  for (const float release : {0.0f, 0.1f}) {
    // A release of 0 is included because the way back from a gain of exactly 0 must work at the
    // shortest release too.
    Compressor c = make({-100.0f, 0.0f, 20.0f, 0.0f, release}, 48000.0);
    run(c, 4800, 0.1f);
    run(c, 4800, 1e37f);
    const std::vector<float> out = run(c, 96000, 0.1f);
    // 0.1 is 80 dB over the threshold, so it comes out at -96 dB, and 57 dB of make-up bring it to
    // -39 dB, about 0.011. A gain stuck at 0 would miss that by far more than the tolerance.
    EXPECT_NEAR(out.back(), 0.1f * c.makeup() * c.curve().gain(0.1f), 1e-3f) << "release " << release;
    EXPECT_TRUE(std::isfinite(c.reduction_db())) << "release " << release;
  }
}

TEST(Compressor, ProcessingAndSettingDoNotAllocate) {
  Compressor c = make(soft, 48000.0);
  // Both ways of changing settings run inside the guarded section, since they have to be usable
  // between frames while sound is being processed.
  VORN_EXPECT_NO_ALLOC({
    for (int n = 0; n < 10000; ++n) {
      const auto x = static_cast<float>(std::sin(0.01 * n));
      if (n == 3000) {
        EXPECT_TRUE(c.set_targets(hard).has_value());
      }
      if (n == 7000) {
        EXPECT_TRUE(c.configure(neutral).has_value());
      }
      c.process({x, -x});
    }
  });
}

// Silence, a burst that compresses, a release into silence, new settings while
// resting and a second burst: skipped frames must give the bits of running
// every frame (pinned from a build that did), the meter reading included.
TEST(Compressor, RestingKeepsTheBitsOfRunning) {
  for (const double rate : {44100.0, 48000.0}) {
    Compressor c = make(hard, rate);
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Multiplying after each exclusive-or makes the result depend on order as well as on values,
    // so one number can stand for 200000 frames.
    auto mix = [&](std::uint64_t v) {
      hash ^= v;
      hash *= 0x100000001b3ull;
    };
    int rests = 0;
    for (int n = 0; n < 200000; ++n) {
      if (n == 150000) {
        EXPECT_TRUE(c.set_targets(soft).has_value());
        // Handing over new settings ends the rest at once, before the boundary where they take
        // effect; a compressor that slept on would never reach them.
        EXPECT_FALSE(c.resting());
      }
      const bool sound = (n >= 5000 && n < 9000) || (n >= 170000 && n < 171000);
      const auto x = sound ? static_cast<float>(0.9 * std::sin(0.01 * n)) : 0.0f;
      const Frame f = c.process({x, -0.5f * x});
      // A frame with sound must never be skipped, not even the first one after a long silence.
      if (sound) {
      EXPECT_FALSE(c.resting());
    }
      rests += c.resting() ? 1 : 0;
      mix(std::bit_cast<std::uint64_t>(f));
      // The reading is mixed in after every frame, so a change at the wrong frame alters the hash
      // even if its value is right.
      mix(std::bit_cast<std::uint32_t>(c.reduction_db()));
    }
    // About 195000 frames are silent. Requiring rest in more than half keeps the test from passing
    // on a compressor that never skips.
    EXPECT_GT(rests, 100000) << rate;
    // The test's own `std::sin` goes into the hash too, so a math library that rounds differently
    // can change these values.
    EXPECT_EQ(hash, rate == 44100.0 ? 0x6f1dd928592fb3c9ull : 0xfb7ee4c515f47a01ull) << rate << " " << std::hex << hash;
  }
}

// Blocks of 1, 77 and 256 frames against frame by frame: sound loud enough
// to compress, silence long enough to rest, new settings taken over at a
// boundary, a restart, a non-finite frame; every output and meter reading.
TEST(Compressor, BlocksGiveTheBitsOfFrames) {
  for (const Settings& s : {hard, soft, neutral})
    for (const std::size_t length : {std::size_t{1}, std::size_t{77}, std::size_t{256}}) {
      SCOPED_TRACE(::testing::Message() << "ratio " << s.ratio << ", blocks of " << length);
      // Two compressors get the same input and the same settings calls; only the way the frames
      // are handed over differs.
      Compressor frames = make(s, 48000.0);
      Compressor blocks = make(s, 48000.0);
      std::vector<Frame> in(length);
      std::vector<Frame> out(length);
      int rests = 0;
      // Rounded down to whole blocks: blocks of 77 give 2597 of them, 199969 frames.
      const std::size_t count = 200000 / length;
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t first = k * length;
        // Between blocks, as a mix job would see them; the new settings
        // arrive while the sound is being compressed.
        if (k == 122000 / length) {
          // Frame 122000 lies inside the burst from 120000 to 125000, and rounding down to a block
          // keeps it there. The new settings differ from the current ones for all three starting
          // sets.
          const Settings next = s == soft ? hard : soft;
          ASSERT_TRUE(frames.set_targets(next).has_value());
          ASSERT_TRUE(blocks.set_targets(next).has_value());
        }
        // Around frame 150000, in the long silence, so the restart meets a compressor that has had
        // time to rest.
        if (k == count * 3 / 4) {
          ASSERT_TRUE(frames.configure(hard).has_value());
          ASSERT_TRUE(blocks.configure(hard).has_value());
        }
        for (std::size_t i = 0; i < length; ++i) {
          const std::size_t n = first + i;
          const bool sound = (n >= 5000 && n < 30000) || (n >= 120000 && n < 125000) || n >= 170000;
          // From frame 20000 the level goes well over full scale, changing in the middle of a
          // sound and not after a silence.
          const double loud = n < 20000 ? 0.95 : 4.0;
          const auto x = sound ? static_cast<float>(loud * std::sin(0.01 * static_cast<double>(n))) : 0.0f;
          in[i] = n == 7001 ? Frame{qnan, 0.1f} : Frame{x, -0.5f * x};
        }
        VORN_EXPECT_NO_ALLOC(blocks.process_block(in, out));
        for (std::size_t i = 0; i < length; ++i) {
          const Frame want = frames.process(in[i]);
          // Compares bits because the NaN frame comes out again after the look-ahead, and NaN
          // never equals itself; it also tells -0.0 from 0.0.
          ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i]), std::bit_cast<std::uint64_t>(want))
              << "frame " << first + i << ": " << out[i][0] << ", " << out[i][1] << " against " << want[0] << ", "
              << want[1];
        }
        // Checked only after the inner loop: `blocks` is a whole block ahead until `frames` has
        // caught up.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(blocks.reduction_db()),
                  std::bit_cast<std::uint32_t>(frames.reduction_db()))
            << "after frame " << first + length;
        ASSERT_EQ(blocks.resting(), frames.resting()) << "after frame " << first + length;
        rests += blocks.resting() ? 1 : 0;
      }
      // Makes sure the silence was long enough for the skipping path to be part of the comparison.
      EXPECT_GT(rests, 0);
    }
}
