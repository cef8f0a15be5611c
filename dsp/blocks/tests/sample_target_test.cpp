#include <gtest/gtest.h>

#include <cmath>

#include "dsp/blocks/src/sample/target.h"

using vorn_dsp::Error;
using vorn_dsp::sample::target::Target;

namespace {
float step_factor(double rate, double tau) {
  return static_cast<float>(1.0 - std::exp(-128.0 / (rate * static_cast<double>(static_cast<float>(tau)))));
}
}  // namespace

TEST(SampleTarget, TwoPlacesAndCapacity) {
  constexpr double r = 48000.0;
  Target t;
  ASSERT_TRUE(t.set(100, 10.0, 0.01, r).has_value());
  ASSERT_TRUE(t.set(200, 20.0, 0.01, r).has_value());
  EXPECT_EQ(t.set(150, 30.0, 0.01, r).error(), Error::Capacity);
  EXPECT_EQ(t.first()->goal, 10.0f);
  EXPECT_EQ(t.second()->goal, 20.0f);

  ASSERT_TRUE(t.set(200, 40.0, 0.02, r).has_value());
  EXPECT_EQ(t.second()->goal, 40.0f);
  EXPECT_EQ(t.second()->time_constant, static_cast<double>(0.02f));

  ASSERT_TRUE(t.set(100, 5.0, 0.01, r).has_value());  // same start as the first: replaces it
  EXPECT_EQ(t.first()->goal, 5.0f);

  ASSERT_TRUE(t.set(201, 50.0, 0.01, r).has_value());
  EXPECT_EQ(t.first()->goal, 40.0f);
  EXPECT_EQ(t.first()->at, 200.0 / r);
  EXPECT_EQ(t.second()->goal, 50.0f);
  EXPECT_EQ(t.second()->at, 201.0 / r);
  EXPECT_FALSE(t.second()->active);
}

TEST(SampleTarget, HoldsUntilTheGlideBeginsAndCachesPerBlock) {
  constexpr double r = 65536.0;
  Target t;
  EXPECT_EQ(t.value(0, r), 0.0f);
  ASSERT_TRUE(t.set(300, 100.0, 0.01, r).has_value());
  EXPECT_EQ(t.value(256, r), 0.0f);
  EXPECT_FALSE(t.first()->active);
  // The first block starting after frame 300 anchors the glide at its start.
  EXPECT_EQ(t.value(384, r), 0.0f);
  EXPECT_TRUE(t.first()->active);
  EXPECT_EQ(t.first()->at, 384.0 / r);
  const float v = t.value(512, r);
  EXPECT_EQ(v, 100.0f * step_factor(r, 0.01));
  EXPECT_EQ(t.value(512, r), v);  // cached, not stepped again
  EXPECT_EQ(t.value(640, r), v + (100.0f - v) * step_factor(r, 0.01));
}

TEST(SampleTarget, ReachesTheGoalOnceTenTimeConstantsHavePassed) {
  // Gliding to 0 the closeness bound is absolute and far below 10τ's
  // remainder, so the time rule lands it: last block at or before 10τ still
  // moving, the next one exactly at the goal.
  for (double r : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    Target t;
    ASSERT_TRUE(t.set(0, 1000.0, 1e-6, r).has_value());
    t.value(0, r);
    ASSERT_EQ(t.value(1024, r), 1000.0f) << "rate " << r;
    ASSERT_TRUE(t.set(1280, 0.0, 0.01, r).has_value());
    float prev = 1000.0f;
    std::uint64_t landed = 0;
    for (std::uint64_t a = 1280; a < 1280 + static_cast<std::uint64_t>(0.2 * r); a += 128) {
      const float v = t.value(a, r);
      if (a > 1280) {
        EXPECT_LT(v, prev) << "rate " << r << " block " << a;
      }
      if (v == 0.0f) {
        landed = a;
        break;
      }
      prev = v;
    }
    const double due = 1280.0 + 10.0 * static_cast<double>(0.01f) * r;
    EXPECT_GT(static_cast<double>(landed), due) << "rate " << r;
    EXPECT_LE(static_cast<double>(landed), due + 128.0) << "rate " << r;
    EXPECT_FALSE(t.first().has_value());
  }
}

TEST(SampleTarget, CloseEnoughLandsEarly) {
  constexpr double r = 48000.0;
  Target t;
  ASSERT_TRUE(t.set(0, 100.0, 0.001, r).has_value());
  std::uint64_t a = 0;
  while (t.value(a, r) != 100.0f) a += 128;
  // 10τ is 480 frames; the relative bound is met first at the block after it
  // or sooner, never later.
  EXPECT_LE(a, 640u);
  EXPECT_FALSE(t.first().has_value());
}

TEST(SampleTarget, SecondGlideTakesOverFromItsStart) {
  // A power-of-two rate keeps every frame time exact.
  constexpr double r = 65536.0;
  Target t;
  ASSERT_TRUE(t.set(0, 100.0, 0.01, r).has_value());
  ASSERT_TRUE(t.set(256, -50.0, 0.02, r).has_value());
  EXPECT_EQ(t.value(0, r), 0.0f);
  const float v128 = t.value(128, r);
  EXPECT_EQ(v128, 0.0f + 100.0f * step_factor(r, 0.01));
  // The second starts exactly at this block: its glide begins on top of the
  // first's step, both still held.
  const float v1 = v128 + (100.0f - v128) * step_factor(r, 0.01);
  const float v256 = t.value(256, r);
  EXPECT_EQ(v256, static_cast<float>(-50.0 + static_cast<double>(v1 - -50.0f)));
  EXPECT_TRUE(t.second().has_value());
  // One block later the second is the only glide.
  EXPECT_EQ(t.value(384, r), v256 + (-50.0f - v256) * step_factor(r, 0.02));
  EXPECT_FALSE(t.second().has_value());
  EXPECT_EQ(t.first()->goal, -50.0f);
}
