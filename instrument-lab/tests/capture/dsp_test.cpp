/*
 * Checks the dsp toolkit against three kinds of reference: results computed outside the program, a
 * plain loop written out here, and small cases worked by hand. For the first kind, write_raw puts
 * the input doubles in a TempDir file and from_oracle runs a named command on it and returns one
 * flat vector, which the tests cut into blocks. Noise comes from fixed seeds, so a failure
 * repeats. Tolerances follow the size of the expected output, except where results must be equal.
 */
#include "instrument-lab/src/capture/dsp.h"

#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <limits>

#include "instrument-lab/src/analysis.h"
#include "instrument-lab/tests/capture/fixtures.h"

namespace dsp = vorn_instrument_lab::capture::dsp;
using namespace capture_test;

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Maps the top 24 bits of each seed to the range from -1 up to, but not including, 1. Starting
// from seed 1, the first value is 3967065 / 8388608 - 1, about -0.527. The seed wraps at 32 bits
// by design of unsigned arithmetic.
std::vector<double> noise(std::size_t n, std::uint32_t seed) {
  std::vector<double> out(n);
  for (auto& v : out) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
  }
  return out;
}

// Treats a and b as the real and imaginary parts of one signal, so the sum is divided by the
// number of pairs. b must be at least as long as a, and a must not be empty.
double rms(std::span<const double> a, std::span<const double> b) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * a[i] + b[i] * b[i];
  return std::sqrt(s / static_cast<double>(a.size()));
}

TEST(CaptureFft, MatchesNumpyFromTwoPointsToAMillion) {
  lab_test::TempDir dir;
  for (std::size_t n = 2; n <= (std::size_t{1} << 20); n *= 2) {
    const auto re = noise(n, static_cast<std::uint32_t>(n)), im = noise(n, static_cast<std::uint32_t>(n) + 7);
    std::vector<double> both(re);
    both.insert(both.end(), im.begin(), im.end());
    write_raw(dir / "in.raw", both);
    const auto want = from_oracle(dir, "fft " + (dir / "in.raw").string());
    // Four blocks of n: forward real, forward imaginary, inverse real, inverse imaginary.
    ASSERT_EQ(want.size(), 4 * n);
    const auto fft = dsp::Fft::create(n);
    auto fr = re, fi = im;
    fft.forward(fr, fi);
    auto ir = re, ii = im;
    fft.run(ir, ii, true);
    // The forward sums grow with n while the inverse is divided by n, so each direction has its
    // error measured against its own level.
    const double forward_scale = rms(std::span(want).subspan(0, n), std::span(want).subspan(n, n));
    const double inverse_scale = rms(std::span(want).subspan(2 * n, n), std::span(want).subspan(3 * n, n));
    double fe = 0, ie = 0;
    for (std::size_t k = 0; k < n; ++k) {
      fe = std::max({fe, std::abs(fr[k] - want[k]), std::abs(fi[k] - want[n + k])});
      ie = std::max({ie, std::abs(ir[k] - want[2 * n + k]), std::abs(ii[k] - want[3 * n + k])});
    }
    EXPECT_LE(fe, 1e-13 * forward_scale) << "forward n=" << n;
    EXPECT_LE(ie, 1e-13 * inverse_scale) << "inverse n=" << n;
    // Feeds the forward result back in. It must give the input again with no further scaling, so
    // the inverse carries the whole 1/n.
    fft.run(fr, fi, true);
    const double scale = rms(re, im);
    double re_err = 0;
    for (std::size_t k = 0; k < n; ++k) re_err = std::max({re_err, std::abs(fr[k] - re[k]), std::abs(fi[k] - im[k])});
    EXPECT_LE(re_err, 1e-14 * scale) << "round trip n=" << n;
  }
}

// The vector paths, on four lanes and on eight, must give the bits of the plain
// stage-by-stage loop.
TEST(CaptureFft, BitsOfThePlainRadixTwoLoop) {
  for (std::size_t n = 2; n <= (std::size_t{1} << 20); n *= 2) {
    const auto fft = dsp::Fft::create(n);
    for (bool inverse : {false, true}) {
      auto re = noise(n, 3), im = noise(n, 4);
      auto pr = re, pi_ = im;
      // The tables come from the plan under test, so a difference below lies in the butterflies or
      // their order and not in how the sines were rounded.
      const auto c = fft.cos_table(), s = fft.sin_table();
      const auto rev = fft.bitrev();
      // Swapping when i < rev[i] handles each pair once; without the test the second visit would
      // undo the first.
      for (std::size_t i = 0; i < n; ++i)
        if (i < rev[i]) std::swap(pr[i], pr[rev[i]]), std::swap(pi_[i], pi_[rev[i]]);
      for (std::size_t size = 2; size <= n; size *= 2) {
        // The table is laid out for size n, so smaller stages step through it: with n = 8 and size
        // 4 the stride is 2 and entries 0 and 2 are used.
        const std::size_t half = size / 2, stride = n / size;
        for (std::size_t b = 0; b < n; b += size)
          for (std::size_t j = 0; j < half; ++j) {
            const double cc = c[j * stride], d = s[j * stride];
            const double xr = pr[b + j + half], xi = pi_[b + j + half];
            // The inverse multiplies by the conjugate, which flips the sign of d in both parts.
            const double tr = inverse ? cc * xr + d * xi : cc * xr - d * xi;
            const double ti = inverse ? cc * xi - d * xr : cc * xi + d * xr;
            // The far half is written first because it still needs the old value at b + j.
            pr[b + j + half] = pr[b + j] - tr;
            pi_[b + j + half] = pi_[b + j] - ti;
            pr[b + j] = pr[b + j] + tr;
            pi_[b + j] = pi_[b + j] + ti;
          }
      }
      // n is a power of two, so 1/n is exact and this scaling adds no rounding of its own.
      if (inverse)
        for (std::size_t i = 0; i < n; ++i) pr[i] *= 1.0 / static_cast<double>(n), pi_[i] *= 1.0 / static_cast<double>(n);
      auto nr = re, ni = im;
      fft.run(re, im, inverse);
      // Both paths must round at the same places as the loop above. A fused multiply-add in one of
      // them would skip a rounding and could change the last bits.
      fft.run_four_lanes(nr, ni, inverse);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(re[i], pr[i]) << "n=" << n << " inverse=" << inverse << " at " << i;
        ASSERT_EQ(im[i], pi_[i]) << "n=" << n << " inverse=" << inverse << " at " << i;
        ASSERT_EQ(nr[i], pr[i]) << "four lanes, n=" << n << " inverse=" << inverse << " at " << i;
        ASSERT_EQ(ni[i], pi_[i]) << "four lanes, n=" << n << " inverse=" << inverse << " at " << i;
      }
    }
  }
}

TEST(CaptureFft, SharedPlansAreMadeOncePerSizeUpToTheLimit) {
  const auto a = dsp::Fft::shared(4096), b = dsp::Fft::shared(4096);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->size(), 4096u);
  // Above the limit each call makes its own plan. Both live until the end of the statement, so the
  // second can't reuse the first one's address.
  EXPECT_NE(dsp::Fft::shared(2 * dsp::Fft::shared_limit).get(), dsp::Fft::shared(2 * dsp::Fft::shared_limit).get());
}

TEST(CaptureFft, PowerIsTheSquaredTransformOfTheWindowedFrame) {
  lab_test::TempDir dir;
  for (std::size_t n : {16u, 1024u, 32768u}) {
    // The frame is half, equal to or twice the transform size, so short and overlong frames are
    // held to the reference too.
    for (std::size_t len : {n / 2, n, 2 * n}) {
      const auto w = dsp::hann(len);
      const auto x = noise(len, 11);
      std::vector<double> both(w);
      both.insert(both.end(), x.begin(), x.end());
      write_raw(dir / "in.raw", both);
      const auto want = from_oracle(dir, "power " + (dir / "in.raw").string() + " " + std::to_string(n));
      const auto got = dsp::Fft::create(n).power(w, x);
      ASSERT_EQ(got.size(), want.size());
      double top = 0;
      for (double v : want) top = std::max(top, v);
      // The error is measured against the strongest bin, because rounding from it also reaches
      // bins that are almost empty.
      for (std::size_t k = 0; k < got.size(); ++k) ASSERT_NEAR(got[k], want[k], 1e-12 * top) << "n=" << n << " k=" << k;
    }
  }
}

TEST(CaptureFftDeathTest, LabNoteFftStillRefusesThreePoints) {
  std::vector<double> re(3), im(3);
  // The statement runs in a child process that must die. The text is a regular expression, hence
  // the escaped brackets; im has the right length, so the power-of-two condition is what fails.
  EXPECT_DEATH(vorn_instrument_lab::analysis::fft(re, im), "assertion failed: n.is_power_of_two\\(\\) && im.len\\(\\) == n");
}

TEST(CaptureToolkit, SmallCases) {
  // NaN is left out, and the middle of 1 and 3 is 2. With nothing left, the two cases below give
  // NaN.
  EXPECT_EQ(dsp::quantile(std::vector{nan, 3.0, 1.0}, 0.5), 2.0);
  EXPECT_TRUE(std::isnan(dsp::quantile(std::vector<double>{}, 0.5)));
  EXPECT_TRUE(std::isnan(dsp::quantile(std::vector{nan}, 0.5)));
  EXPECT_EQ(dsp::quantile(std::vector{1.0, 5.0, 2.0}, 2.0), 5.0);
  // The position is 0.25 * 3 = 0.75, three quarters of the way from 1 to 2. The fraction 2.0 above
  // is held to 1 and gives the largest value.
  EXPECT_EQ(dsp::quantile(std::vector{1.0, 2.0, 3.0, 4.0}, 0.25), 1.75);

  const auto x = std::vector{1.0, 4.0, 2.0};
  EXPECT_EQ(dsp::smooth(x, 0), x);
  // At the ends the mean covers the neighbours that exist: (1 + 4) / 2 = 2.5 and (4 + 2) / 2 = 3.
  EXPECT_EQ(dsp::smooth(x, 3), (std::vector{2.5, 7.0 / 3.0, 3.0}));

  const auto one = dsp::line_fit(std::vector{1.0}, std::vector{2.0});
  EXPECT_TRUE(std::isnan(one.slope) && std::isnan(one.intercept));
  EXPECT_EQ(one.r, 0.0);
  const auto same_x = dsp::line_fit(std::vector{1.0, 1.0}, std::vector{2.0, 4.0});
  EXPECT_TRUE(std::isnan(same_x.slope));
  // With one x there is no slope, but the intercept still falls back to the mean of 2 and 4.
  EXPECT_EQ(same_x.intercept, 3.0);
  const auto flat = dsp::line_fit(std::vector{1.0, 2.0, 3.0}, std::vector{5.0, 5.0, 5.0});
  EXPECT_EQ(flat.slope, 0.0);
  EXPECT_EQ(flat.r, 1.0);
  const auto line = dsp::line_fit(std::vector{0.0, 1.0, 2.0}, std::vector{1.0, 3.0, 5.0});
  EXPECT_DOUBLE_EQ(line.slope, 2.0);
  EXPECT_DOUBLE_EQ(line.intercept, 1.0);

  EXPECT_EQ(dsp::parabolic(std::vector{3.0, 1.0, 2.0}, 0).value, 3.0);
  EXPECT_EQ(dsp::parabolic(std::vector{1.0, 3.0, 1.0}, 1).offset, 0.0);
  // The offset is 0.5 * (1 - 2) / (1 - 6 + 2) = 1/6, towards the larger neighbour. At index 0
  // above there is no left neighbour, so the sample itself is returned.
  EXPECT_NEAR(dsp::parabolic(std::vector{1.0, 3.0, 2.0}, 1).offset, 1.0 / 6.0, 1e-15);

  // The first pivot is zero, so this can be solved only after a row swap. The next system is
  // singular and gives no result, while the empty one gives an empty answer.
  EXPECT_EQ(dsp::solve({{0, 1}, {1, 0}}, {2, 3}), (std::vector{3.0, 2.0}));
  EXPECT_FALSE(dsp::solve({{1, 2}, {2, 4}}, {1, 2}));
  EXPECT_EQ(dsp::solve({}, {}), std::vector<double>{});
  // Equal pivots: the last row wins, so the rows swap and the same answer comes out.
  EXPECT_EQ(dsp::solve({{1, 1}, {-1, 1}}, {2, 0}), (std::vector{1.0, 1.0}));
  const auto fit = dsp::least_squares(std::vector<std::vector<double>>{{1, 1, 1, 1}, {0, 1, 2, 3}},
                                      std::vector{1.0, 3.0, 5.0, 7.0});
  ASSERT_TRUE(fit);
  EXPECT_NEAR((*fit)[0], 1.0, 1e-12);
  EXPECT_NEAR((*fit)[1], 2.0, 1e-12);
}

double tone_db(std::span<const double> x, double hz, double at) {
  // Amplitude of one frequency by correlation over whole cycles, in dB.
  std::complex<double> s = 0;
  for (std::size_t i = 0; i < x.size(); ++i)
    s += x[i] * std::polar(1.0, -2 * pi * hz * static_cast<double>(i) / at);
  // A real tone splits its strength between positive and negative frequency, so the sum is doubled
  // to give the amplitude.
  return 20 * std::log10(2 * std::abs(s) / static_cast<double>(x.size()));
}

TEST(CaptureResample, ToneKeepsItsLevelAndImagesStayDown) {
  EXPECT_EQ(dsp::resample(std::vector<double>(44100, 0.0), 44100, 48000).size(), 48000u);
  const auto x = sine(1000, 0.5, 44100, 44100);
  // Rates this close count as equal, and the input must come back unchanged.
  EXPECT_EQ(dsp::resample(x, 48000, 48000 + 1e-10), std::vector<double>(x.begin(), x.end()));
  const auto y = dsp::resample(x, 44100, 48000);
  ASSERT_EQ(y.size(), 48000u);
  // Away from the ends, where the kernel runs out of input.
  const auto middle = std::span(y).subspan(4800, 38400);
  // The middle 38400 samples last 0.8 s, which is 800 whole cycles of 1 kHz.
  EXPECT_NEAR(tone_db(middle, 1000, 48000), 20 * std::log10(0.5), 0.01);
  // The images of a 1 kHz tone at 44.1 kHz fold to 44.1k +- 1k; at 48 kHz they would read as 4.9 and 2.9 kHz.
  for (double alias : {48000.0 - 43100.0, 48000.0 - 45100.0})
    EXPECT_LT(tone_db(middle, alias, 48000), 20 * std::log10(0.5) - 80) << alias;
  const auto down = dsp::resample(sine(1000, 0.5, 96000, 96000), 96000, 48000);
  ASSERT_EQ(down.size(), 48000u);
  EXPECT_NEAR(tone_db(std::span(down).subspan(4800, 38400), 1000, 48000), 20 * std::log10(0.5), 0.01);
}

TEST(CaptureBiquad, CookbookSectionsMatchNumpy) {
  lab_test::TempDir dir;
  std::vector<double> freqs;
  for (double f = 20; f < 23000; f *= 1.25) freqs.push_back(f);
  write_raw(dir / "f.raw", freqs);
  struct Case {
    const char* kind;
    double hz;
  };
  for (const Case c : {Case{"high", 1000}, Case{"low", 6000}, Case{"high", 3000}}) {
    const auto want = from_oracle(dir, std::string("biquad ") + c.kind + " " + std::to_string(c.hz) +
                                           " 48000 0.7071067811865476 " + (dir / "f.raw").string());
    const auto s = std::string(c.kind) == "high" ? dsp::Biquad::high_pass(c.hz, 48000, dsp::butterworth_q)
                                                 : dsp::Biquad::low_pass(c.hz, 48000, dsp::butterworth_q);
    ASSERT_EQ(want.size(), freqs.size());
    for (std::size_t i = 0; i < freqs.size(); ++i) {
      const auto z = std::polar(1.0, -2 * pi * freqs[i] / 48000);
      // z here is one sample of delay, and the coefficients are already divided by a0, so the
      // denominator starts at 1.
      const auto h = (s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z);
      EXPECT_NEAR(20 * std::log10(std::abs(h)), want[i], 1e-9) << c.kind << " " << c.hz << " at " << freqs[i];
    }
  }
  // The running section is the same filter: a unit impulse's spectrum follows the formula.
  auto s = dsp::Biquad::low_pass(6000, 48000, dsp::butterworth_q);
  std::vector<double> impulse(4096, 0.0);
  impulse[0] = 1;
  const auto y = s.run(impulse);
  const auto z = std::polar(1.0, -2 * pi * 1000 / 48000);
  const auto h = (s.b0 + s.b1 * z + s.b2 * z * z) / (1.0 + s.a1 * z + s.a2 * z * z);
  std::complex<double> measured = 0;
  // Summing the impulse response against powers of z gives the response at 1 kHz. 4096 samples are
  // long enough for the tail to fall below the tolerance.
  for (std::size_t i = 0; i < y.size(); ++i) measured += y[i] * std::pow(z, static_cast<double>(i));
  EXPECT_NEAR(std::abs(measured), std::abs(h), 1e-9);
}

TEST(CaptureFilterBands, UnitGainIsTheIdentity) {
  for (std::size_t len : {0u, 1u, 1000u, 70000u}) {
    const auto l = noise(len, 1), r = noise(len, 2);
    // Band 0 passes everything and must return the input. Band 1 cuts at 1000 Hz, so results
    // handed over under the wrong index would show.
    const std::vector<dsp::Response> bands{[](double) { return 1.0; }, [](double f) { return f < 1000 ? 1.0 : 0.0; }};
    std::vector<std::vector<double>> got_l(2), got_r(2);
    dsp::filter_bands(l, r, bands, 48000, [&](std::size_t b, std::vector<double>& bl, std::vector<double>& br) {
      got_l[b] = bl;
      got_r[b] = br;
    });
    ASSERT_EQ(got_l[0].size(), len);
    for (std::size_t i = 0; i < len; ++i) {
      ASSERT_NEAR(got_l[0][i], l[i], 1e-12) << len << " at " << i;
      ASSERT_NEAR(got_r[0][i], r[i], 1e-12) << len << " at " << i;
    }
  }
}

}  // namespace

// The windows are periodic (divisor n, not n - 1): the tone profile's band
// levels and the drum transcription's onsets are tuned to exactly these.
TEST(CaptureToolkit, WindowsMedianAndTransformValues) {
  EXPECT_TRUE(dsp::hann(0).empty());
  EXPECT_EQ(dsp::hann(1), std::vector{0.0});
  const auto h = dsp::hann(4);
  ASSERT_EQ(h.size(), 4u);
  // The values are 0.5 - 0.5 * cos(2 * pi * i / 4). A divisor of 3 would give 0, 0.75, 0.75, 0.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(h[i], (std::array{0.0, 0.5, 1.0, 0.5})[i], 1e-15) << i;
  const auto b1 = dsp::blackman_harris(1);
  ASSERT_EQ(b1.size(), 1u);
  EXPECT_NEAR(b1[0], 0.00006, 1e-12);
  const auto b2 = dsp::blackman_harris(2);
  ASSERT_EQ(b2.size(), 2u);
  // The window starts just above zero, and with two points the second falls on the peak at the
  // middle.
  EXPECT_NEAR(b2[0], 0.00006, 1e-12);
  EXPECT_NEAR(b2[1], 1.0, 1e-12);

  EXPECT_EQ(dsp::median(std::vector{3.0, 1.0, 2.0}), 2.0);
  EXPECT_EQ(dsp::median(std::vector{4.0, 1.0, 3.0, 2.0}), 2.5);
  EXPECT_EQ(dsp::median(std::vector{std::numeric_limits<double>::quiet_NaN(), 5.0}), 5.0);
  EXPECT_TRUE(std::isnan(dsp::median(std::vector<double>{})));

  for (std::size_t n : {2u, 8u, 64u}) {
    const auto fft = dsp::Fft::create(n);
    std::vector<double> re(n, 0.0), im(n, 0.0);
    re[0] = 1;
    fft.forward(re, im);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(re[k], 1.0, 1e-12) << n << " " << k;
      EXPECT_NEAR(im[k], 0.0, 1e-12) << n << " " << k;
    }
    // An impulse gave 1 in every bin; a constant puts its whole sum in bin 0, so n = 8 gives 8
    // there and shows that the forward transform is not scaled.
    std::fill(re.begin(), re.end(), 1.0);
    std::fill(im.begin(), im.end(), 0.0);
    fft.forward(re, im);
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_NEAR(re[k], k == 0 ? double(n) : 0.0, 1e-12) << n << " " << k;
      EXPECT_NEAR(im[k], 0.0, 1e-12) << n << " " << k;
    }
  }
}
