/*
 * Tests the equaliser's frame path, from filter design to the sound that comes out. Bands are
 * built from a shape, a slope and three values, and become one or two biquad stages that run in
 * series. Most checks read the coefficients and compute the response from them, which avoids
 * waiting for audio to settle; others render a tone. Parameter changes glide and reach the
 * coefficients at control steps of 16 frames, so the frame counts in the glide test are chosen to
 * land on or between those steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "dsp/chain/src/eq.h"
#include "dsp/chain/tests/chain_block_support.h"
#include "test-support/src/alloc_guard.h"

namespace {

using vorn_dsp::biquad::Coefficients;
using vorn_dsp::biquad::FilterType;
using vorn_dsp::chain::EqBand;
using vorn_dsp::chain::EqShape;
using vorn_dsp::chain::eq::Eq;
using namespace vorn_test::chain_block;

// The q of a second-order Butterworth filter, whose response at the cutoff is this same value,
// -3.01 dB.
constexpr double sqrt_half = 0.7071067811865476;

EqBand band(EqShape s, std::uint8_t slope = 12) { return EqBand{static_cast<std::uint8_t>(s), slope}; }

// frequency, q, gain per band, then mix.
Eq make(std::vector<EqBand> bands, std::vector<double> values, double rate = 48000.0) {
  values.push_back(1.0);
  return Eq(values, bands, vorn_base::ProcessSpec{rate});
}



// Filters are stored in left and right pairs per stage, so indices 0 and 2 are the left channel of
// the first and second stage. Stages in series multiply their magnitudes, so the product is taken
// before converting to decibels.
double band_db(const Eq& e, std::size_t i, double hz, double rate) {
  const auto& b = e.bands()[i];
  double m = magnitude(b.filters[0].coefficients, hz, rate);
  if (b.stages == 2) m *= magnitude(b.filters[2].coefficients, hz, rate);
  return db(m);
}

TEST(ChainEq, StagesAndResponses) {
  for (const double rate : {8000.0, 44100.0, 48000.0, 96000.0, 384000.0}) {
    // A 24 dB high-pass at the default q is a fourth-order Butterworth.
    Eq hp = make({band(EqShape::Highpass, 24)}, {500.0, sqrt_half, 0.0}, rate);
    EXPECT_EQ(hp.bands()[0].stages, 2u);
    // The two stages have q values of 0.5412 and 1.3066, whose product is 0.7071, so the pair is
    // 3.01 dB down at the cutoff just like a single Butterworth stage.
    EXPECT_NEAR(band_db(hp, 0, 500.0, rate), -3.0103, 0.02) << "rate " << rate;
    // An octave below the cutoff a fourth-order Butterworth gives -10 * log10(1 + 2^8) = -24.1 dB.
    EXPECT_NEAR(band_db(hp, 0, 250.0, rate), -24.1, 0.5) << "rate " << rate;
    Eq lp12 = make({band(EqShape::Lowpass)}, {1000.0, sqrt_half, 0.0}, rate);
    EXPECT_EQ(lp12.bands()[0].stages, 1u);
    EXPECT_NEAR(band_db(lp12, 0, 1000.0, rate), -3.0103, 0.02) << "rate " << rate;
    Eq peak = make({band(EqShape::Peak, 24)}, {1000.0, 2.0, 6.0}, rate);
    EXPECT_EQ(peak.bands()[0].stages, 1u) << "slope 24 on a peak band gives one stage";
    EXPECT_NEAR(band_db(peak, 0, 1000.0, rate), 6.0, 1e-9);
    Eq bp = make({band(EqShape::Bandpass, 24)}, {1000.0, 2.0, 6.0}, rate);
    EXPECT_EQ(bp.bands()[0].stages, 1u);
    // The band-pass ignores its gain of 6 and peaks at 0 dB.
    EXPECT_NEAR(band_db(bp, 0, 1000.0, rate), 0.0, 1e-9);
  }
  for (const EqShape s : {EqShape::LowShelf, EqShape::HighShelf}) {
    EXPECT_EQ(make({band(s, 24)}, {1000.0, 1.0, 3.0}).bands()[0].stages, 1u);
  }
}

TEST(ChainEq, SecondStageCarriesTheQAndFrequencyIsClamped) {
  Eq e = make({band(EqShape::Lowpass, 24)}, {2000.0, 1.4142, 0.0});
  const auto& b = e.bands()[0];
  // The first stage keeps 0.5412 whatever the band's q. The second scales with it, here to 1.4142
  // / 0.7071 * 1.3066, about 2.61, so the default q gives back the plain Butterworth pair.
  EXPECT_EQ(b.filters[0].coefficients, *Coefficients::rbj(FilterType::Lowpass, 48000.0, 2000.0, 0.5412, 0.0));
  EXPECT_EQ(b.filters[2].coefficients,
            *Coefficients::rbj(FilterType::Lowpass, 48000.0, 2000.0, 1.4142 / sqrt_half * 1.3066, 0.0));
  EXPECT_EQ(b.filters[1].coefficients, b.filters[0].coefficients);
  // A 20 kHz band at 8 kHz runs at 3,920 Hz.
  Eq high = make({band(EqShape::Peak)}, {20000.0, 1.0, 6.0}, 8000.0);
  // The limit is 0.49 of the rate: 0.49 * 8000 = 3920.
  EXPECT_EQ(high.bands()[0].filters[0].coefficients, *Coefficients::rbj(FilterType::Peaking, 8000.0, 3920.0, 1.0, 6.0));
}

TEST(ChainEq, BandsRunInSeriesOnTheAudio) {
  const double rate = 48000.0;
  Eq e = make({band(EqShape::Peak), band(EqShape::Peak)}, {1000.0, 1.0, 6.0, 1000.0, 1.0, -2.0}, rate);
  const Frames out = render(e, sine(48000, 1000.0, rate, 0.1));
  // Gains in series add in decibels: 6 - 2 = 4 dB, a factor of about 1.585.
  EXPECT_NEAR(tone_amplitude(out, 24000, 1000.0, rate), 0.1 * std::pow(10.0, 4.0 / 20.0), 1e-5);
}

TEST(ChainEq, ParametersGlideAtControlRate) {
  const double rate = 48000.0;
  Eq e = make({band(EqShape::Peak)}, {100.0, 1.0, 0.0});
  const auto before = e.bands()[0].filters[0].coefficients;
  render(e, silence(64));
  EXPECT_EQ(e.bands()[0].filters[0].coefficients, before) << "constant parameters never recompute";
  e.set(0, 1000.0);
  e.set(3, 0.5);  // "mix" belongs to the chain
  e.set(7, 5.0);  // no such band
  render(e, silence(1440));  // 30 ms: 90 control steps of 16 frames
  const double f = e.bands()[0].frequency.current;
  // 30 ms is one time constant of the glide, so it has covered 1 - 1/e of the way, to about 669
  // Hz.
  EXPECT_NEAR((f - 100.0) / 900.0, 1.0 - std::exp(-1.0), 1e-6) << "frequency " << f;
  // Between control steps the coefficients stand still.
  render(e, silence(1));
  // 64 + 1440 frames is exactly 94 control periods, so the single frame before this took a step
  // and the next 15 stay inside its period.
  const auto mid = e.bands()[0].filters[0].coefficients;
  render(e, silence(15));
  EXPECT_EQ(e.bands()[0].filters[0].coefficients, mid);

  // A gain change on a high-pass band recomputes but leaves the sound alone.
  Eq a = make({band(EqShape::Highpass)}, {300.0, 1.0, 0.0});
  Eq b = make({band(EqShape::Highpass)}, {300.0, 1.0, 0.0});
  // The high-pass design does not use gain, so gliding it must not change the output by even a
  // rounding step.
  b.set(2, 12.0);
  const Frames in = sine(4800, 200.0, rate, 0.5);
  EXPECT_FALSE(first_difference(render(a, in), render(b, in)).has_value());
}

TEST(ChainEq, RestResetAndIdle) {
  Eq fresh = make({band(EqShape::Highpass, 24), band(EqShape::Peak)}, {80.0, sqrt_half, 0.0, 900.0, 2.0, 5.0});
  Eq used = make({band(EqShape::Highpass, 24), band(EqShape::Peak)}, {80.0, sqrt_half, 0.0, 900.0, 2.0, 5.0});
  EXPECT_TRUE(used.rests());
  const Frames in = sine(4800, 300.0, 48000.0, 0.5);
  {
    vorn_test::NoAllocScope guard;
    for (auto f : in) used.process(f[0], f[1]);
    for (int i = 0; i < 100; ++i) used.idle();
  }
  // Idle calls do not clear the filter histories, so the block still has sound to give.
  EXPECT_FALSE(used.rests());
  // Fed silence long enough, every stage decays below 1e-60.
  render(used, silence(480000));
  EXPECT_TRUE(used.rests());
  float l = 1e-3f, r = 0.0f;
  used.process(l, r);
  EXPECT_FALSE(used.rests());
  used.reset();
  EXPECT_TRUE(used.rests());
  // A reset has to clear the histories fully, since a leftover in one stage would show up as a
  // first difference.
  EXPECT_FALSE(first_difference(render(fresh, in), render(used, in)).has_value());
  EXPECT_EQ(used.tail_frames(), 512u);
}

}  // namespace
