#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "audio-assets/src/resample.h"

namespace {

using namespace vorn_audio_assets;

std::vector<float> sine(std::size_t n, double hz, double rate) {
  std::vector<float> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<float>(std::sin(2.0 * 3.141592653589793 * hz * static_cast<double>(i) / rate));
  }
  return x;
}

double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0.0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

TEST(Resample, Lengths) {
  struct Case { std::size_t n; double ratio; std::size_t m; };
  const Case cases[] = {
      {44100, 44100.0 / 48000.0, 48000},
      {48000, 48000.0 / 44100.0, 44099},
      {1, 1.0, 1},
      {1, 0.5, 2},
      {7, 6.0, 1},
      {100, 8000.0 / 384000.0, 4800},
  };
  for (const auto& c : cases) {
    auto r = resample::channel(std::vector<float>(c.n, 0.25f), c.ratio);
    ASSERT_TRUE(r) << c.n << " at " << c.ratio;
    EXPECT_EQ(r->size(), c.m) << c.n << " at " << c.ratio;
  }
}

TEST(Resample, Refusals) {
  const std::vector<float> five(5, 0.0f);
  const double ratios[] = {6.0, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(), 5.0 / 8'000'001.0};
  for (double q : ratios) {
    auto r = resample::channel(five, q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().kind, Error::Kind::Capacity) << q;
  }
  EXPECT_FALSE(resample::channel({}, 1.0));
}

TEST(Resample, ImpulseAtUnitRatio) {
  // At ratio 1 every output reads phase 0: the impulse comes back through the
  // centre tap, whose window is 1 and whose sinc is the cutoff 0.9.
  std::vector<float> x(200, 0.0f);
  x[100] = 1.0f;
  auto r = resample::channel(x, 1.0);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[100], 0.9f);
  // The kernel reaches 16 samples back and 15 ahead, its first tap on the
  // window's zero; nothing leaks further.
  EXPECT_EQ((*r)[117], 0.0f);
  EXPECT_LT(std::abs((*r)[116]), 1e-12f);
  EXPECT_NE((*r)[115], 0.0f);
  EXPECT_NE((*r)[85], 0.0f);
  EXPECT_EQ((*r)[84], 0.0f);
}

TEST(Resample, ToneKeepsPitchAndLevel) {
  // A 1 kHz tone read at another rate is the same tone sampled at that rate,
  // without delay, away from the edges.
  struct Case { double from, to; };
  const Case cases[] = {{44100, 48000}, {48000, 44100}, {8000, 48000}, {96000, 44100}, {48000, 384000}};
  for (const auto& c : cases) {
    const auto x = sine(static_cast<std::size_t>(c.from / 2), 1000.0, c.from);
    auto r = resample::channel(x, c.from / c.to);
    ASSERT_TRUE(r);
    const auto ideal = sine(r->size(), 1000.0, c.to);
    double worst = 0.0;
    const std::size_t margin = static_cast<std::size_t>(64 * c.to / c.from) + 64;
    for (std::size_t j = margin; j + margin < r->size(); ++j) worst = std::max(worst, static_cast<double>(std::abs((*r)[j] - ideal[j])));
    EXPECT_LT(worst, 2e-3) << c.from << " -> " << c.to;
  }
}

TEST(Resample, DownsamplingRejectsAliases) {
  // 20 kHz at 48 kHz is far above the 4 kHz Nyquist of 8 kHz: it must not fold
  // back into the band. 500 Hz passes.
  const auto high = resample::channel(sine(48000, 20000.0, 48000.0), 6.0);
  const auto low = resample::channel(sine(48000, 500.0, 48000.0), 6.0);
  ASSERT_TRUE(high && low);
  const double high_rms = rms(*high, 100, high->size() - 100);
  const double low_rms = rms(*low, 100, low->size() - 100);
  EXPECT_LT(high_rms, 1e-3) << "alias level";
  EXPECT_NEAR(low_rms, std::sqrt(0.5), 0.02) << "pass band level";
}

}  // namespace
