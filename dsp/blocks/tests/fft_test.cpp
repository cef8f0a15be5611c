/*
 * Checks the split real and imaginary FFT plan against independent references: a double precision
 * sum, closed-form spectra, pinned output hashes and a second plan built with narrower passes.
 * Each transform test follows the same path: create a plan for n, allocate scratch of the size the
 * plan reports, fill a Signal, then transform it in place. Since the input is overwritten, a test
 * that needs it afterwards keeps a copy. The last test covers sizes for which creation must return
 * an error instead of a plan.
 */
#include "dsp/blocks/src/fft.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <numbers>
#include <utility>
#include <vector>

#include "base/src/seed.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::Error;
using vorn_dsp::fft::Plan;

struct Signal {
  std::vector<float> re, im;
};

// Repeatable for a given seed: each draw is divided by 2^32 and stretched to -1..1, so 3221225472
// gives 0.75 and then 0.5. The real part is drawn before the imaginary part at each index;
// changing that order or the scaling changes the pinned hashes.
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
      // The phase repeats every n steps, so reducing j * k first keeps the angle within one turn
      // and the sine and cosine accurate. With n = 8, j = 5 and k = 7, 35 becomes 3, three eighths
      // of a turn.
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
    // Scratch and the copy of x are allocated before this block, so an allocation seen here comes
    // from the transform itself.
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
      // The error is the distance in the complex plane, and only the worst bin is reported, so a
      // broken transform gives one failure per sign instead of up to n.
      const double e = std::hypot(y.re[k] - er[k], y.im[k] - ei[k]);
      if (e > worst) worst = e, at = k;
    }
    EXPECT_LE(worst, tolerance) << "n=" << n << " sign=" << sign << " worst error at bin " << at;
  }
}

// Neither direction divides by n, so a round trip returns n times the input. The tolerance grows
// with that gain: at n = 4096 it is 4e-6 * 4096 * 13, about 0.21. The added 1 keeps it above zero
// at n = 1, where the logarithm vanishes.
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
  // Every element is overwritten, so the buffers holding the impulse's spectrum can be reused for
  // the tone.
  for (std::size_t j = 0; j < n; ++j) {
    const double a = 2.0 * std::numbers::pi * static_cast<double>(5 * j % n) / static_cast<double>(n);
    x.re[j] = static_cast<float>(std::cos(a));
    x.im[j] = static_cast<float>(std::sin(a));
  }
  plan->forward(x.re.data(), x.im.data(), scratch.data());
  for (std::size_t k = 0; k < n; ++k) {
    // The forward transform uses the negative exponent, which cancels the tone's positive one at
    // bin 5. With the sign swapped, the peak would land in bin 4091.
    const double want = k == 5 ? static_cast<double>(n) : 0.0;
    ASSERT_NEAR(x.re[k], want, 2e-3) << "bin " << k;
    ASSERT_NEAR(x.im[k], 0.0, 2e-3) << "bin " << k;
  }
}

// Renders built on these transforms are pinned by hash, so the transforms'
// own bits are pinned too: FNV-1a over the forward, then the inverse output of
// seeded noise, at every pass layout up to 65536 points.
TEST(Fft, OutputBitsArePinned) {
  const std::pair<std::size_t, std::uint64_t> pinned[] = {
      {2, 0xa884649f5acff381ull},     {4, 0x4bbc627d2412cd92ull},     {8, 0xd17b5a9ea5240134ull},
      {16, 0xe87e413cd20c2d20ull},    {32, 0x84bbe98ec16cc115ull},    {64, 0xbc27c6f6abb263a6ull},
      {128, 0xc16e458ff4ce614cull},   {256, 0x3025c48c5fff5f24ull},   {512, 0xf08cff0550702454ull},
      {1024, 0xb2e85850521d9ea7ull},  {2048, 0xc07c0b02f775b6eaull},  {4096, 0x9c313a285c0a8c3aull},
      {8192, 0x3184de0ed0c5d1e7ull},  {16384, 0x860b30b023e5161aull}, {32768, 0xf5d25e06d64db022ull},
      {65536, 0xe45619a06bbfe285ull},
  };
  for (const auto& [n, want] : pinned) {
    auto plan = Plan::create(n);
    ASSERT_TRUE(plan.has_value());
    std::vector<float> scratch(plan->scratch_size());
    Signal x = noise(n, 0xf0f0u + static_cast<std::uint32_t>(n));
    std::uint64_t hash = 0xcbf29ce484222325ull;
    // Hashes the raw bytes of the whole real array, then the imaginary one, and carries the
    // running value on between calls. The result thus depends on order, and the inverse's share
    // also depends on the forward output it starts from.
    const auto mix = [&] {
      for (const std::vector<float>* v : {&x.re, &x.im}) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(v->data());
        for (std::size_t i = 0; i < n * sizeof(float); ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
      }
    };
    plan->forward(x.re.data(), x.im.data(), scratch.data());
    mix();
    plan->inverse(x.re.data(), x.im.data(), scratch.data());
    mix();
    EXPECT_EQ(hash, want) << "n=" << n;
  }
}

// The sixteen-lane passes (where the machine has them) and the eight-lane
// ones must agree bit for bit, signed zeros, infinities and subnormals
// included, at every pass layout.
TEST(Fft, WideAndNarrowPassesGiveTheSameBits) {
  const float odd[] = {-0.0f, 0.0f, 1e-40f, -1e-40f, 3.0e38f, -3.0e38f, INFINITY};
  for (std::size_t n = 2; n <= 65536; n *= 2) {
    auto wide = Plan::create(n);
    auto narrow = Plan::create(n, false);
    ASSERT_TRUE(wide.has_value() && narrow.has_value());
    std::vector<float> scratch(wide->scratch_size());
    Signal a = noise(n, 0xabcu + static_cast<std::uint32_t>(n));
    // Steps of 5 through a table of 7 reach every odd value in the real part once n is at least
    // 32. For example, i = 20 puts infinity in re[20], while i = 10 puts it in im[30 % n].
    for (std::size_t i = 0; i < n; i += 5) a.re[i] = odd[i % 7], a.im[(i * 3) % n] = odd[(i + 3) % 7];
    Signal b = a;
    // The inverse continues from the forward output, already asserted identical in both signals.
    // Both plans share scratch sized by the wide one, so the narrow plan must not need more.
    for (const bool inverse : {false, true}) {
      if (inverse) {
        wide->inverse(a.re.data(), a.im.data(), scratch.data());
        narrow->inverse(b.re.data(), b.im.data(), scratch.data());
      } else {
        wide->forward(a.re.data(), a.im.data(), scratch.data());
        narrow->forward(b.re.data(), b.im.data(), scratch.data());
      }
      for (std::size_t k = 0; k < n; ++k) {
        // Comparing bits tells -0 from 0 and lets matching NaNs, which infinities can produce,
        // count as equal; float comparison does neither.
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a.re[k]), std::bit_cast<std::uint32_t>(b.re[k]))
            << "n=" << n << " inverse=" << inverse << " re bin " << k << ": " << a.re[k] << " vs " << b.re[k];
        ASSERT_EQ(std::bit_cast<std::uint32_t>(a.im[k]), std::bit_cast<std::uint32_t>(b.im[k]))
            << "n=" << n << " inverse=" << inverse << " im bin " << k << ": " << a.im[k] << " vs " << b.im[k];
      }
    }
  }
}

// Zero has no set bit yet passes the usual n & (n - 1) test, so it needs its own case. The last
// size goes beyond the upper limit.
TEST(Fft, RefusesSizesThatAreNotPowersOfTwo) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{96}, std::size_t{4097},
                              vorn_dsp::fft::max_size * 2}) {
    auto plan = Plan::create(n);
    ASSERT_FALSE(plan.has_value()) << "n=" << n;
    EXPECT_EQ(plan.error(), Error::InvalidParameter) << "n=" << n;
  }
}

}  // namespace
