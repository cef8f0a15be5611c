/*
 * Checks what Pcm::create accepts and how the onset of a sample is found. Refusals cover the rate,
 * the length, unequal channels and non-finite values, with tests placed right at the limits. The
 * onset tests build signals by hand so that the expected frame can be worked out exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dsp/src/sample.h"
#include "test-support/src/alloc_guard.h"

using vorn_dsp::Error;
using vorn_dsp::sample::Pcm;
using vorn_dsp::sample::Source;
using vorn_dsp::sample::SourceStart;

namespace {

std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  // Values start at 0.001 and differ from frame to frame, so a shifted or swapped frame would
  // show.
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1) * 0.001f;
  return v;
}

Pcm make(double rate, std::vector<float> left, std::optional<std::vector<float>> right = std::nullopt) {
  auto p = Pcm::create(rate, std::move(left), std::move(right));
  EXPECT_TRUE(p.has_value());
  return std::move(*p);
}

}  // namespace

TEST(Pcm, RateLimits) {
  // Both limits are inclusive: 8000 and 384000 pass, and 0.01 beyond either is refused.
  const struct {
    double rate;
    bool ok;
  } cases[] = {{7999.99, false},  {8000.0, true}, {384000.0, true}, {384000.01, false},
               {std::numeric_limits<double>::infinity(), false}, {std::nan(""), false}, {0.0, false}};
  for (const auto& c : cases) {
    auto p = Pcm::create(c.rate, {0.5f});
    EXPECT_EQ(p.has_value(), c.ok) << "rate " << c.rate;
    if (!c.ok) {
      EXPECT_EQ(p.error(), Error::InvalidSampleRate) << "rate " << c.rate;
    }
  }
}

TEST(Pcm, LengthAndValueChecks) {
  EXPECT_EQ(Pcm::create(48000.0, {}).error(), Error::InvalidParameter);
  // One frame over the maximum of 8,000,000, which itself is accepted below.
  EXPECT_EQ(Pcm::create(48000.0, std::vector<float>(8'000'001)).error(), Error::InvalidParameter);
  auto big = Pcm::create(48000.0, std::vector<float>(8'000'000));
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->frames(), 8'000'000u);

  EXPECT_EQ(Pcm::create(48000.0, ramp(10), ramp(9)).error(), Error::InvalidParameter);
  // One bad value in the left channel and one in the right, so a check that scans only one of them
  // would fail.
  auto nan_left = ramp(10);
  nan_left[7] = std::nanf("");
  EXPECT_EQ(Pcm::create(48000.0, nan_left, ramp(10)).error(), Error::InvalidParameter);
  auto inf_right = ramp(10);
  inf_right[0] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(Pcm::create(48000.0, ramp(10), inf_right).error(), Error::InvalidParameter);
  // The rate check comes first.
  EXPECT_EQ(Pcm::create(1.0, {}).error(), Error::InvalidSampleRate);
}

TEST(Pcm, ShapeAndChannels) {
  const Pcm mono = make(44100.0, ramp(5));
  EXPECT_EQ(mono.channels(), 1u);
  EXPECT_FALSE(mono.right().has_value());
  EXPECT_EQ(mono.frames(), 5u);
  EXPECT_EQ(mono.rate(), 44100.0);
  const Pcm stereo = make(44100.0, ramp(5), std::vector<float>(5, -0.25f));
  EXPECT_EQ(stereo.channels(), 2u);
  ASSERT_TRUE(stereo.right().has_value());
  EXPECT_EQ((*stereo.right())[4], -0.25f);
  EXPECT_EQ(stereo.left()[4], ramp(5)[4]);
}

TEST(Pcm, Onset) {
  // A silent first half second has onset 0, whatever follows it.
  std::vector<float> late(30000, 0.0f);
  // Half a second at 48 kHz is frames 0 to 23999, so this peak is the first frame outside the
  // window.
  late[24000] = 1.0f;
  EXPECT_EQ(make(48000.0, late).onset(), 0.0);

  // A rise from silence: peak 1 at frame 1000, 5% first reached at 525.
  std::vector<float> rise(48000, 0.0f);
  for (int i = 500; i <= 1000; ++i) rise[static_cast<std::size_t>(i)] = static_cast<float>(i - 500) / 500.0f;
  // Frame 525 holds 25 / 500 = 0.05, exactly the threshold. Frame 524 is raised from 0.048 to the
  // largest float below 0.05, so reaching the threshold counts and coming just short does not.
  rise[524] = std::nextafter(0.05f, 0.0f);
  EXPECT_EQ(make(48000.0, rise).onset(), 525.0 / 48000.0);

  // The louder channel sets the level, and only the window counts: a later
  // louder peak does not move the threshold.
  std::vector<float> l(30000, 0.0f), r(30000, 0.0f);
  // The peak in the window is 0.1 on the left, which puts the threshold at 0.005. The right
  // channel passes it first, with magnitude 0.01 at frame 100. Counting the 100.0 at frame 25000
  // would raise the threshold to 5 and move the onset there.
  r[100] = -0.01f;
  l[200] = 0.1f;
  l[25000] = 100.0f;
  EXPECT_EQ(make(48000.0, l, r).onset(), 100.0 / 48000.0);
}

TEST(Pcm, OnsetWindowShorterThanTheSample) {
  // At 8 kHz the window is 4000 frames.
  std::vector<float> v(5000, 0.0f);
  v[4000] = 1.0f;
  EXPECT_EQ(make(8000.0, v).onset(), 0.0);
  // Frame 3999 is the last one inside the window, so its 0.5 is the peak and also the first value
  // above 5% of it.
  v[3999] = 0.5f;
  EXPECT_EQ(make(8000.0, v).onset(), 3999.0 / 8000.0);
}
