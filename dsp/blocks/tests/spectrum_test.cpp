/*
 * Designs the analyser's third-octave filters with create and checks them without running audio:
 * which bands a rate can carry, that filter state starts at zero, and that the response computed
 * from the coefficients has its peak and width in the right place.
 */
#include "dsp/blocks/src/spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace sp = vorn_dsp::spectrum;

TEST(Analyser, BandsBelowFortyFivePercentOfTheRateAreActive) {
  struct Case {
    double rate;
    std::size_t active;
  };
  // A zero or negative rate puts the 45 % limit at or below zero, so no centre fits: creation
  // still returns an analyser, with no active band.
  const Case cases[] = {{44100.0, 29}, {48000.0, 29}, {32000.0, 28}, {8000.0, 22}, {0.0, 0}, {-48000.0, 0}};
  for (const auto& c : cases) {
    const auto a = sp::Analyser::create(vorn_base::ProcessSpec{c.rate});
    std::size_t active = 0;
    for (std::size_t i = 0; i < sp::band_count; ++i) {
      const auto& b = a.bands[i];
      if (b.active) {
        ++active;
        EXPECT_LT(sp::centres[i], 0.45 * c.rate);
      } else {
        EXPECT_EQ(b.b0, 0.0);
        EXPECT_EQ(b.a1, 0.0);
        EXPECT_EQ(b.a2, 0.0);
      }
      EXPECT_EQ(b.s1, 0.0);
      EXPECT_EQ(b.energy, 0.0);
    }
    EXPECT_EQ(active, c.active) << "rate " << c.rate;
    EXPECT_EQ(a.frames, 0u);
  }
  EXPECT_NEAR(sp::third_octave_q(), 4.3185, 1e-4);
}

TEST(Analyser, EachBandPeaksAtZeroDecibelsOnItsCentre) {
  const double rate = 48000.0;
  const auto a = sp::Analyser::create(vorn_base::ProcessSpec{rate});
  for (std::size_t i = 0; i < sp::band_count; ++i) {
    const auto& b = a.bands[i];
    // The numerator is b0 + b2·z² with no z term, z being a delay of one frame; b2 = −b0 puts its
    // zeros at 0 Hz and half the rate.
    EXPECT_EQ(b.b2, -b.b0);
    const auto gain = [&b, rate](double f) {
      const std::complex<double> z = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
      return std::abs((b.b0 + b.b2 * z * z) / (1.0 + b.a1 * z + b.a2 * z * z));
    };
    const double f = sp::centres[i];
    EXPECT_NEAR(gain(f), 1.0, 1e-9) << f;
    // A third of an octave wide: −3 dB at the band edges, where the bilinear
    // warping of the high bands does not yet narrow them.
    if (f > 1000.0) continue;
    for (double edge : {f * std::pow(2.0, 1.0 / 6.0), f / std::pow(2.0, 1.0 / 6.0)})
      EXPECT_NEAR(20.0 * std::log10(gain(edge)), -3.01, 0.05) << f;
  }
}
