/*
 * Checks the stereo analysis on synthetic channel pairs whose figures can be worked out by hand. A
 * helper builds a signal straight from two sample vectors, and the tests pass it to analyze with a
 * noise floor in dB that decides which blocks are counted. The cases run from identical channels
 * through inverted, scaled and almost equal ones to blocks sitting exactly on the gate.
 */
#include "instrument-lab/src/capture/stereo/stereo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "instrument-lab/tests/capture/fixtures.h"

namespace stereo = vorn_instrument_lab::capture::stereo;
using namespace capture_test;

namespace {

capture::Signal pair(std::vector<double> left, std::vector<double> right) {
  capture::Signal s;
  // The comparison has to come before the moves below, which take the vectors' contents. One
  // differing sample is enough to set the flag.
  s.stereo = left != right;
  s.left = std::move(left);
  s.right = std::move(right);
  return s;
}

std::vector<double> scaled(const std::vector<double>& x, double g) {
  std::vector<double> out(x);
  for (auto& v : out) v *= g;
  return out;
}

// A floor of minus infinity keeps the gate below any block that has signal in it.
const double none = -std::numeric_limits<double>::infinity();

}  // namespace

TEST(Stereo, EqualChannelsGiveTheFixedResult) {
  const auto s = pair(sine(440, 0.3, 48000), sine(440, 0.3, 48000));
  const auto r = stereo::analyze(s, none);
  EXPECT_FALSE(r.is_stereo);
  EXPECT_EQ(r.correlation, 1.0);
  EXPECT_EQ(r.width, 0.0);
  EXPECT_EQ(r.band_correlation, (std::array<double, 3>{1.0, 1.0, 1.0}));
  EXPECT_EQ(r.confidence, 1.0);
}

TEST(Stereo, ImageMeasures) {
  // 440 Hz, 1 kHz and 5 kHz together, so every band has something.
  std::vector<double> x(120000);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    x[i] = 0.2 * std::sin(2 * pi * 150 * t) + 0.2 * std::sin(2 * pi * 1000 * t) + 0.2 * std::sin(2 * pi * 5000 * t);
  }
  const auto inverted = stereo::analyze(pair(x, scaled(x, -1.0)), none);
  EXPECT_NEAR(inverted.correlation, -1.0, 1e-12);
  EXPECT_GT(inverted.width, 1e6);
  for (double c : inverted.band_correlation) EXPECT_NEAR(c, -1.0, 1e-6);

  const auto half = stereo::analyze(pair(x, scaled(x, 0.5)), none);
  // Halving the right channel gives 20 * log10(0.5) = -6.02 dB, so the balance is negative when
  // the right side is quieter.
  EXPECT_NEAR(half.balance_db, -6.02, 0.01);
  EXPECT_NEAR(half.correlation, 1.0, 1e-12);
  EXPECT_NEAR(half.confidence, 0.475, 1e-12) << "2.5 s of loud blocks";
  EXPECT_TRUE(half.is_stereo);

  // A change of 1e-9 in one sample makes the channels unequal, so the result counts as stereo
  // while its measures stay next to mono.
  auto nearly = x;
  nearly[100] += 1e-9;
  const auto one = stereo::analyze(pair(x, nearly), none);
  EXPECT_TRUE(one.is_stereo);
  EXPECT_NEAR(one.correlation, 1.0, 1e-12);
  EXPECT_LT(one.width, 1e-6);
  EXPECT_LT(one.side_to_mid_db, -150.0);
}

TEST(Stereo, OnlyBlocksAboveTheGateCount) {
  // Four equal blocks; the right channel differs by one sign in each.
  std::vector<double> l(2400 * 4, 0.1), r(2400 * 4, 0.1);
  for (std::size_t b = 0; b < 4; ++b) r[b * 2400] = -0.1;
  double sum = 0;
  // The block power is summed sample by sample, not written as 0.01, because the gate test below
  // needs the level exact to the last bit.
  for (std::size_t i = 0; i < 2400; ++i) sum += (l[i] * l[i] + r[i] * r[i]) / 2.0;
  const double level = 10.0 * std::log10(sum / 2400.0);
  // Around -20 and -30 dB the floor and the gate share their binary exponent, so both steps are exact.
  ASSERT_EQ((level - 10.0) + 10.0, level);
  const auto at_gate = stereo::analyze(pair(l, r), level - 10.0);
  EXPECT_EQ(at_gate.confidence, 0.0) << "a block exactly at the threshold is not taken";
  EXPECT_EQ(at_gate.correlation, 0.0);
  EXPECT_EQ(at_gate.width, 0.0);
  EXPECT_EQ(at_gate.side_to_mid_db, 0.0);
  EXPECT_EQ(at_gate.balance_db, 0.0);
  EXPECT_EQ(at_gate.band_correlation, (std::array<double, 3>{0.0, 0.0, 0.0}));
  const auto below = stereo::analyze(pair(l, r), level - 10.001);
  // Four blocks of 0.05 s are 0.2 s; 0.2 / 5 * 0.95 = 0.038.
  EXPECT_NEAR(below.confidence, 4 * 0.05 / 5 * 0.95, 1e-12);
  // In each block 2399 products are +0.01 and one is -0.01, which leaves 2398 of 2400. The mean is
  // not removed: the left channel is constant and would have no variance.
  EXPECT_NEAR(below.correlation, 2398.0 / 2400.0, 1e-12);
}
