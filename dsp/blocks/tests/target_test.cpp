#include <gtest/gtest.h>

#include <cmath>

#include "dsp/blocks/src/target.h"
#include "test-support/src/alloc_guard.h"

using vorn_dsp::Target;

namespace {
constexpr double rate = 48000.0;
}

TEST(Target, FirstFrameIsTheGlideStart) {
  Target t = Target::at_rest(0.0f);
  t.set(0, 1.0, 0.01, rate);
  EXPECT_TRUE(t.touched && t.moving && t.pending);
  EXPECT_EQ(t.value_moving(0, rate), 0.0f);
  const float step = static_cast<float>(1.0 - std::exp(-1.0 / (rate * static_cast<double>(0.01f))));
  EXPECT_EQ(t.step, step);
  const float one = t.value_moving(1, rate);
  EXPECT_EQ(one, 0.0f + (1.0f - 0.0f) * step);
  EXPECT_EQ(t.value_moving(1, rate), one);
  EXPECT_EQ(t.value_moving(2, rate), one + (1.0f - one) * step);
  // An earlier frame returns the current value without stepping.
  const float two = t.value;
  EXPECT_EQ(t.value_moving(1, rate), two);
}

TEST(Target, StoresTauInSinglePrecision) {
  Target t = Target::at_rest(0.0f);
  t.set(0, 1.0, 0.1, rate);
  EXPECT_EQ(t.tau, static_cast<double>(0.1f));
  EXPECT_EQ(t.goal, 1.0f);
}

TEST(Target, PastStartBeginsAtTheBlockItIsReadIn) {
  Target t = Target::at_rest(1.0f);
  t.set(10, 0.0, 0.01, rate);
  // First read at 1000: the glide starts at the block boundary 896 (7 × 128).
  const float v = t.value_moving(1000, rate);
  EXPECT_DOUBLE_EQ(t.start, 896.0 / rate);
  // Frame 1000 is past the glide's first frame, so it is one ordinary step.
  EXPECT_EQ(v, 1.0f + (0.0f - 1.0f) * t.step);

  // Read inside the glide's first frame, the exact formula applies.
  Target u = Target::at_rest(1.0f);
  u.set(10, 0.0, 0.01, rate);
  EXPECT_EQ(u.value_moving(896, rate), 1.0f);
}

TEST(Target, SnapsAndStaysMovingAtLeast192Frames) {
  struct Case { float from, to; };
  for (const Case c : {Case{1.0f, 0.0f}, Case{0.0f, 1.0f}, Case{-0.5f, 0.25f}}) {
    Target t = Target::at_rest(c.from);
    // A very short glide settles inside its first test block.
    t.set(0, c.to, 1e-5, rate);
    std::uint64_t snapped_at = 0;
    for (std::uint64_t n = 0; n <= 1024; ++n) {
      t.value_moving(n, rate);
      if (snapped_at == 0 && t.value == c.to) snapped_at = n;
      if (!t.moving) {
        EXPECT_GT(static_cast<double>(n) / rate, 192.0 / rate) << c.to;
        EXPECT_EQ(n % 128, 0u);
        break;
      }
    }
    EXPECT_FALSE(t.moving);
    EXPECT_EQ(t.value, c.to);
    EXPECT_EQ(t.value_moving(5000, rate), c.to);
  }
}

TEST(Target, SettleThresholdTowardZero) {
  Target t = Target::at_rest(0.0f);
  t.value = 4.6e-5f;  // just above e^-10: not settled by the value test
  t.goal = 0.0f;
  t.moving = true;
  t.start = 0.0;
  t.tau = 1.0;
  t.step = 0.0f;  // the value would not move on its own
  t.cached = true;
  t.last_frame = 127;
  t.value_moving(128, rate);
  EXPECT_EQ(t.value, 4.6e-5f);
  t.value = 4.5e-5f;
  t.value_moving(256, rate);
  EXPECT_EQ(t.value, 0.0f);
  EXPECT_FALSE(t.moving);
}

TEST(Target, SkippingAheadMatchesFrameByFrame) {
  for (const double seconds : {0.0005, 0.01, 0.2}) {
    Target a = Target::at_rest(0.3f), b = Target::at_rest(0.3f);
    a.set(100, -0.7, seconds, rate);
    b.set(100, -0.7, seconds, rate);
    b.value_moving(100, rate);
    const std::uint64_t far = 60 * 48000;
    for (std::uint64_t n = 100; n <= far; n += (n < 100000 ? 1 : 4800)) a.value_moving(n, rate);
    // b reads every frame only until the glide has settled, then jumps.
    b.value_moving(far, rate);
    EXPECT_EQ(a.value, b.value) << seconds;
    EXPECT_EQ(a.moving, b.moving) << seconds;
    EXPECT_EQ(a.value, -0.7f);
  }
}

TEST(Target, SkipAheadIsBoundedByTheGlide) {
  // A strip re-activated after an hour must not step an hour of frames; this
  // finishes at once only if catch-up stops once the glide has settled.
  Target t = Target::at_rest(0.0f);
  t.set(0, 1.0, 0.01, rate);
  t.value_moving(0, rate);
  EXPECT_EQ(t.value_moving(3600ull * 48000ull * 1000ull, rate), 1.0f);
  EXPECT_FALSE(t.moving);
}

TEST(Target, ReadsAllocateNothing) {
  Target t = Target::at_rest(0.0f);
  VORN_EXPECT_NO_ALLOC({
    t.set(0, 1.0, 0.01, rate);
    for (std::uint64_t n = 0; n < 4096; ++n) t.value_moving(n, rate);
    t.set_k(4096, 0.0, 0.01, rate);
    for (std::uint64_t n = 4096; n < 40960; n += 128) t.value_k(n, rate);
  });
}

TEST(Target, BlockReadsStepOncePerCall) {
  Target t = Target::at_rest(0.0f);
  t.set_k(0, 1.0, 0.01, rate);
  EXPECT_EQ(t.value_k(0, rate), 0.0f);  // first block: exact formula at the start
  const auto k = static_cast<float>(1.0 - std::exp(-128.0 / (rate * static_cast<double>(0.01f))));
  EXPECT_EQ(t.value_k(128, rate), k);
  EXPECT_EQ(t.value_k(128, rate), k);  // same block again: unchanged
  // Each call is one block step whatever time passed.
  EXPECT_EQ(t.value_k(5 * 128, rate), k + (1.0f - k) * k);
  // Past ten time constants the glide has settled.
  EXPECT_EQ(t.value_k(100 * 128, rate), 1.0f);
  // set_k brings the value up to date at the block floor, then restarts.
  t.set_k(100 * 128 + 50, 0.0, 0.01, rate);
  EXPECT_FALSE(t.cached);
  EXPECT_DOUBLE_EQ(t.start, (100.0 * 128 + 50) / rate);
}

TEST(Target, SetBringsTheValueUpToDate) {
  Target t = Target::at_rest(0.0f);
  t.set(0, 1.0, 0.01, rate);
  t.value_moving(0, rate);
  t.value_moving(10, rate);
  Target ref = t;
  // Caught up to frame 50, or to 49 when 50 / rate rounds below frame 50.
  ref.value_moving(rate * (50.0 / rate) < 50.0 ? 49 : 50, rate);
  t.set(50, 0.0, 0.01, rate);
  EXPECT_EQ(t.value, ref.value);
  EXPECT_EQ(t.last_frame, 49u);
  EXPECT_TRUE(t.cached);
}

TEST(Target, ZeroTimeConstantJumpsWithoutNaN) {
  Target t = Target::at_rest(0.25f);
  t.set(256, 1.0, 0.0, rate);
  EXPECT_EQ(t.value_moving(256, rate), 0.25f);
  EXPECT_EQ(t.value_moving(257, rate), 1.0f);
  Target k = Target::at_rest(0.25f);
  k.set_k(256, 1.0, 0.0, rate);
  EXPECT_EQ(k.value_k(256, rate), 0.25f);
  EXPECT_EQ(k.value_k(384, rate), 1.0f);
}
