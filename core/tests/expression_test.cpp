/*
 * Drives an Expression through presses, releases and timed steps and compares its envelopes with
 * formulas worked out by hand. A press raises the accent at once, while step() ages the notes,
 * moves the envelopes and returns the five values that values() then repeats. Indexes 0 to 4 of
 * that result are accent, sustain, peak, intensity and density.
 */
#include "core/src/expression.h"

#include <gtest/gtest.h>

#include <cmath>

using vorn_core::expression::Expression;

namespace {

TEST(Expression, PressAccentsAreClampedAndCapped) {
  struct Case {
    double strength;
    double accent;
  };
  // Strength is clamped to 0..1 before the curve, so 2.0 gives the same 0.85 as 1.0, and 0.5 gives
  // about 0.27.
  for (const Case c : {Case{1.0, 0.85}, Case{2.0, 0.85}, Case{-1.0, 0.0}, Case{0.5, 0.85 * std::pow(0.5, 1.65)}}) {
    Expression e;
    e.press(1.0, c.strength);
    EXPECT_DOUBLE_EQ(e.accent(), c.accent) << c.strength;
    ASSERT_EQ(e.notes().size(), 1u);  // a note of no strength is still held
  }
  Expression e;
  e.press(1.0, 1.0);
  e.press(2.0, 1.0);
  // Accents add up: 0.85 + 0.85 = 1.7, capped at 1.
  EXPECT_EQ(e.accent(), 1.0);
}

TEST(Expression, SameKeyIsOneNote) {
  Expression e;
  e.press(7.0, 0.5);
  e.step(0.05);
  e.press(7.0, 0.9);
  ASSERT_EQ(e.notes().size(), 1u);
  EXPECT_EQ(e.notes()[0].strength, 0.9);
  EXPECT_EQ(e.notes()[0].age, 0.0);

  e.press(NAN, 0.2);
  e.press(NAN, 0.3);
  e.press(-0.0, 0.1);
  e.press(0.0, 0.4);
  // Three notes remain, 7, NaN and 0, because NaN matches NaN here and -0.0 is stored as 0.0.
  ASSERT_EQ(e.notes().size(), 3u);
  EXPECT_FALSE(std::signbit(e.notes()[2].key));
  e.release(NAN);
  e.release(12.0);  // unknown: nothing changes
  ASSERT_EQ(e.notes().size(), 2u);
  EXPECT_EQ(e.notes()[1].key, 0.0);
}

TEST(Expression, DensityCountsHeldNotes) {
  // Density is (n - 1) / 3 held within 0..1, so two notes give 1/3 and four already give 1. The
  // step comes before the press, so pass n sees n notes.
  const double expected[] = {0.0, 0.0, 1.0 / 3.0, 2.0 / 3.0, 1.0, 1.0, 1.0};
  Expression e;
  for (int n = 0; n < 7; ++n) {
    EXPECT_DOUBLE_EQ(e.step(0.01)[4], expected[n]) << n << " notes";
    e.press(n, 0.5);
  }
}

TEST(Expression, StepsAdvanceAtMostATenthOfASecond) {
  Expression a, b;
  a.press(1.0, 0.8);
  b.press(1.0, 0.8);
  EXPECT_EQ(a.step(5.0), b.step(0.1));
  EXPECT_EQ(a.notes()[0].age, 0.1);
}

TEST(Expression, StillStepKeepsEnvelopesButRaisesPeak) {
  for (const double dt : {0.0, -1.0}) {
    Expression e;
    e.press(1.0, 1.0);
    e.step(0.02);
    const double accent = e.accent(), sustain = e.sustain(), intensity = e.intensity();
    const double age = e.notes()[0].age;
    e.press(2.0, 1.0);  // accent rises above what the peak holds
    const double raised = e.accent();
    // With no time to advance, ages and envelopes stay put, yet the peak is still lifted to 0.55
    // times the new accent.
    const auto v = e.step(dt);
    EXPECT_EQ(e.notes()[0].age, age);
    EXPECT_EQ(e.sustain(), sustain);
    EXPECT_EQ(e.intensity(), intensity);
    EXPECT_EQ(e.accent(), raised);
    EXPECT_GT(raised, accent);
    EXPECT_DOUBLE_EQ(v[2], 0.55 * raised);
  }
}

TEST(Expression, OneStepFollowsTheFormulas) {
  Expression e;
  e.press(1.0, 1.0);
  const auto v = e.step(0.1);
  // The exponents are rates times the 0.1 s step: 2 per second for the note's swell, 3 for the
  // sustain's rise, 5.5 for the accent's decay and 22 for the intensity. The peak uses the accent
  // from before its decay, 0.85.
  const double sum = 0.65 + 0.35 * (1.0 - std::exp(-0.2));
  const double sustain = (1.0 - std::exp(-0.3)) * 0.62 * (1.0 - std::exp(-0.75 * sum));
  const double peak = 0.55 * 0.85;
  const double accent = 0.85 * std::exp(-0.55);
  const double level = std::min(1.0, accent + sustain + 0.32 * peak);
  EXPECT_DOUBLE_EQ(v[0], accent);
  EXPECT_DOUBLE_EQ(v[1], sustain);
  EXPECT_DOUBLE_EQ(v[2], peak);
  EXPECT_DOUBLE_EQ(v[3], (1.0 - std::exp(-2.2)) * level);
  EXPECT_EQ(v, e.values());

  // Released, the sustain falls at the slower rate.
  e.release(1.0);
  const double before = e.sustain();
  e.step(0.1);
  // With no note held the target is 0, so the step takes off a share of the old sustain at 2.1 per
  // second.
  EXPECT_DOUBLE_EQ(e.sustain(), before - (1.0 - std::exp(-0.21)) * before);
}

TEST(Expression, NanPropagatesAndDropKeepsValues) {
  Expression e;
  e.press(1.0, NAN);
  EXPECT_TRUE(std::isnan(e.accent()));
  const auto v = e.step(0.05);
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_TRUE(std::isnan(v[3]));

  Expression f;
  f.press(1.0, 1.0);
  f.press(2.0, 1.0);
  const auto kept = f.step(0.05);
  f.drop_notes();
  EXPECT_TRUE(f.notes().empty());
  EXPECT_EQ(f.values(), kept);
  // A NaN time step is not treated as a still step; it reaches the sustain.
  EXPECT_TRUE(std::isnan(f.step(NAN)[1]));
}

}  // namespace
