#include "dsp/blocks/src/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "base/src/seed.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::Error;
using vorn_dsp::fft::Plan;

struct Signal {
  std::vector<float> re, im;
};

Signal noise(std::size_t n, std::uint32_t seed) {
  vorn_base::XorShift32 rng{seed};
  Signal s{std::vector<float>(n), std::vector<float>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    s.re[i] = static_cast<float>(rng.next()) / 4294967296.0f * 2.0f - 1.0f;
    s.im[i] = static_cast<float>(rng.next()) / 4294967296.0f * 2.0f - 1.0f;
  }
  return s;
}

// The transform by its definition, in double precision.
void naive_dft(const Signal& x, std::vector<double>& re, std::vector<double>& im, double sign) {
  const std::size_t n = x.re.size();
  re.assign(n, 0.0);
  im.assign(n, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t j = 0; j < n; ++j) {
      const double a = sign * 2.0 * std::numbers::pi * static_cast<double>((j * k) % n) / static_cast<double>(n);
      const double c = std::cos(a), s = std::sin(a);
      re[k] += x.re[j] * c - x.im[j] * s;
      im[k] += x.re[j] * s + x.im[j] * c;
    }
  }
}

class FftSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FftSizes, MatchesTheDefinitionBothWays) {
  const std::size_t n = GetParam();
  auto plan = Plan::create(n);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->size(), n);
  std::vector<float> scratch(plan->scratch_size());
  const Signal x = noise(n, 0x5eed + static_cast<std::uint32_t>(n));
  // Float error grows about as sqrt(n log n) times the rms value (here ~0.8).
  const double tolerance = 2e-6 * std::sqrt(static_cast<double>(n)) * (1.0 + std::log2(static_cast<double>(n)));

  for (const double sign : {-1.0, 1.0}) {
    Signal y = x;
    VORN_EXPECT_NO_ALLOC({
      if (sign < 0)
        plan->forward(y.re.data(), y.im.data(), scratch.data());
      else
        plan->inverse(y.re.data(), y.im.data(), scratch.data());
    });
    std::vector<double> er, ei;
    naive_dft(x, er, ei, sign);
    double worst = 0.0;
    std::size_t at = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double e = std::hypot(y.re[k] - er[k], y.im[k] - ei[k]);
      if (e > worst) worst = e, at = k;
    }
    EXPECT_LE(worst, tolerance) << "n=" << n << " sign=" << sign << " worst error at bin " << at;
  }
}

TEST_P(FftSizes, ForwardThenInverseScalesByTheSize) {
  const std::size_t n = GetParam();
  auto plan = Plan::create(n);
  ASSERT_TRUE(plan.has_value());
  std::vector<float> scratch(plan->scratch_size());
  const Signal x = noise(n, 77);
  Signal y = x;
  VORN_EXPECT_NO_ALLOC({
    plan->forward(y.re.data(), y.im.data(), scratch.data());
    plan->inverse(y.re.data(), y.im.data(), scratch.data());
  });
  const double nd = static_cast<double>(n);
  const double tolerance = 4e-6 * nd * (1.0 + std::log2(nd));
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_NEAR(y.re[i], nd * x.re[i], tolerance) << "n=" << n << " index " << i;
    ASSERT_NEAR(y.im[i], nd * x.im[i], tolerance) << "n=" << n << " index " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftSizes,
                         ::testing::Values(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096));

TEST(Fft, ImpulseAndToneLandOnExactBins) {
  const std::size_t n = 4096;
  auto plan = Plan::create(n);
  ASSERT_TRUE(plan.has_value());
  std::vector<float> scratch(plan->scratch_size());
  // A unit impulse at 0 is flat; e^{2 pi i 5 j / n} concentrates n in bin 5.
  Signal x{std::vector<float>(n, 0.0f), std::vector<float>(n, 0.0f)};
  x.re[0] = 1.0f;
  plan->forward(x.re.data(), x.im.data(), scratch.data());
  for (std::size_t k = 0; k < n; ++k) {
    ASSERT_EQ(x.re[k], 1.0f) << "bin " << k;
    ASSERT_EQ(x.im[k], 0.0f) << "bin " << k;
  }
  for (std::size_t j = 0; j < n; ++j) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(5 * j % n) / static_cast<double>(n);
    x.re[j] = static_cast<float>(std::cos(a));
    x.im[j] = static_cast<float>(std::sin(a));
  }
  plan->forward(x.re.data(), x.im.data(), scratch.data());
  for (std::size_t k = 0; k < n; ++k) {
    const double want = k == 5 ? static_cast<double>(n) : 0.0;
    ASSERT_NEAR(x.re[k], want, 2e-3) << "bin " << k;
    ASSERT_NEAR(x.im[k], 0.0, 2e-3) << "bin " << k;
  }
}

TEST(Fft, RefusesSizesThatAreNotPowersOfTwo) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{96}, std::size_t{4097},
                              vorn_dsp::fft::max_size * 2}) {
    auto plan = Plan::create(n);
    ASSERT_FALSE(plan.has_value()) << "n=" << n;
    EXPECT_EQ(plan.error(), Error::InvalidParameter) << "n=" << n;
  }
}

}  // namespace
