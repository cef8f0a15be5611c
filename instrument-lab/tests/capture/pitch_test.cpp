/*
 * Checks the pitch tools from the bottom up: the YIN estimator for one frame, the spectrum and its
 * peaks, the fit of stiff-string partials, and the search for several pitches at once. The inputs
 * are sines and sums of partials with known frequencies, so results are compared with the values
 * the signal was built from. Unusable frequency ranges are also sent through the whole note
 * analysis, which must still return a note per event.
 */
#include "instrument-lab/src/capture/pitch.h"

#include <gtest/gtest.h>

#include <limits>

#include "instrument-lab/src/capture/multi_pitch.h"
#include "instrument-lab/src/capture/notes.h"
#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/tests/capture/fixtures.h"

namespace pitch = vorn_instrument_lab::capture::pitch;
namespace notes = vorn_instrument_lab::capture::notes;
using namespace capture_test;

namespace {

// Positive when a is the higher pitch; an octave is 1200.
double cents(double a, double b) { return 1200 * std::log2(a / b); }

TEST(CapturePitch, YinFindsASine) {
  const auto yin = pitch::Yin::create(rate, 40, 2000);
  // Lags are periods in samples: 48000 / 2000 = 24 for the highest pitch and 48000 / 40 = 1200 for
  // the lowest.
  EXPECT_EQ(yin.min_lag(), 24u);
  EXPECT_EQ(yin.max_lag(), 1200u);
  EXPECT_EQ(yin.fft_size(), 4096u);
  const auto x = sine(440, 0.5, 48000);
  const auto f = yin.frame(x, 10000);
  EXPECT_NEAR(f.hz, 440.0, 0.01);
  EXPECT_LT(f.aperiodicity, 0.01);
  // The frame is stamped 1024 samples after its start, which agrees with the middle of a
  // 2048-sample window.
  EXPECT_DOUBLE_EQ(f.time_s, 11024.0 / rate);
  // Past the end, and silence, are unvoiced.
  const auto end = yin.frame(x, 48000 - 3000);
  EXPECT_TRUE(std::isnan(end.hz));
  EXPECT_EQ(end.aperiodicity, 1.0);
  EXPECT_TRUE(std::isnan(yin.frame(std::vector<double>(10000, 0.0), 0).hz));
}

TEST(CapturePitch, UnusableRangesAreClampedOrEmpty) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto x = sine(440, 0.5, 48000);
  // A reversed range or a NaN limit still gives an estimator that can be called; its frames are
  // just unvoiced.
  for (const auto& [lo, hi] : {std::pair{1500.0, 200.0}, std::pair{nan, 2000.0}, std::pair{300.0, nan}}) {
    const auto yin = pitch::Yin::create(rate, lo, hi);
    EXPECT_TRUE(std::isnan(yin.frame(x, 1000).hz)) << lo << " " << hi;
  }
  const auto wide = pitch::Yin::create(rate, 0, 1e12);
  // The limits are pulled in to 20 Hz (48000 / 2400) and 12 kHz (48000 / 4). Without the upper
  // bound on the lag, a lowest frequency of 0 would ask for an infinite one.
  EXPECT_EQ(wide.max_lag(), 2400u);
  EXPECT_EQ(wide.min_lag(), 4u);
  EXPECT_NEAR(wide.frame(x, 1000).hz, 440.0, 0.05);
  // The note analysis runs in bounded memory on every refused range.
  const auto s = capture::Signal::create(audio(sine(440, 0.5, 48000)));
  const auto events = vorn_instrument_lab::capture::onsets::detect(s, -std::numeric_limits<double>::infinity()).events;
  for (const auto& [lo, hi] : {std::pair{1500.0, 200.0}, std::pair{0.0, 2000.0}, std::pair{nan, nan}}) {
    const capture::AnalysisSettings settings{lo, hi};
    // check() reports the range as unusable, yet the analysis is run with it anyway and has to
    // return one note per event.
    EXPECT_TRUE(settings.check());
    const auto n = notes::analyze(s, events, settings, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(n.size(), events.size());
  }
}

TEST(CapturePitch, FullScaleSineOnABinReadsZeroDecibels) {
  // 1171.875 Hz, exactly bin 100 of 4096, so the peak falls on a bin and its level is not lowered
  // by lying between two.
  const double hz = 100 * rate / 4096;
  const auto s = pitch::Spectrum::create(sine(hz, 1.0, 4096), 4096, 1, rate);
  EXPECT_EQ(s.db.size(), 2049u);
  const auto p = s.peak(hz - 50, hz + 50);
  ASSERT_TRUE(p);
  EXPECT_NEAR(p->first, hz, 1e-6);
  EXPECT_NEAR(p->second, 0.0, 0.05);
  // A rising edge at the top of the range is no peak.
  EXPECT_FALSE(s.peak(hz - 100, hz - 30));
  // Ten samples become a 16-point window.
  EXPECT_EQ(pitch::Spectrum::create(std::vector<double>(10, 0.1), 4096, 1, rate).db.size(), 9u);
}

// Partial k lies at k * f0 * sqrt(1 + b * k * k) with amplitude 0.2 / k. For f0 = 110 and b =
// 0.0004, partial 14 is at 1599 Hz instead of 1540; b = 0 gives exact harmonics. The phase of k
// radians keeps the partials from starting in step.
std::vector<double> stiff_tone(double f0, double b, std::size_t count, std::size_t n, bool fundamental = true) {
  std::vector<double> x(n, 0.0);
  for (std::size_t k = fundamental ? 1 : 2; k <= count; ++k) {
    const double dk = static_cast<double>(k);
    const double f = dk * f0 * std::sqrt(1 + b * dk * dk);
    for (std::size_t i = 0; i < n; ++i) x[i] += 0.2 / dk * std::sin(2 * pi * f * static_cast<double>(i) / rate + dk);
  }
  return x;
}

TEST(CapturePitch, PartialsFitTheStiffness) {
  const auto s = pitch::Spectrum::create(stiff_tone(110, 0.0004, 14, 65536), 65536, 2, rate);
  const auto fit = pitch::partials(s, 14, 110, 24000);
  EXPECT_NEAR(fit.inharmonicity, 0.0004, 5e-5);
  EXPECT_GE(fit.partials.size(), 10u);
  EXPECT_NEAR(fit.f0, 110.0, 0.05);
  const auto too_stiff = pitch::Spectrum::create(stiff_tone(110, 0.0025, 8, 65536), 65536, 2, rate);
  // The true stiffness of 0.0025 is beyond the largest value the fit may return, so the result is
  // exactly that limit.
  EXPECT_EQ(pitch::partials(too_stiff, 8, 110, 24000).inharmonicity, 0.002);
  // With the fundamental missing, f0 comes from the fit, not the guess.
  const auto missing = pitch::Spectrum::create(stiff_tone(110, 0.0, 8, 65536, false), 65536, 2, rate);
  // The guess of 112 Hz is about 31 cents sharp, so handing it back unchanged would miss the 0.1
  // Hz tolerance.
  const auto m = pitch::partials(missing, 8, 112, 24000);
  EXPECT_NEAR(m.f0, 110.0, 0.1);
  // Harmonics above 0.95 of the limit are never searched.
  for (const auto& p : pitch::partials(s, 14, 110, 1000).partials) EXPECT_LE(p.hz, 950.0);
}

// Expects C4, E4 and G4 in that order, each within 10 cents. The size assertion leaves just this
// helper when it fails, which is enough to keep the loop from reading past the end.
void expect_triad(const std::vector<double>& pitches, const char* what) {
  const double want[] = {261.6255653, 329.6275569, 391.9954360};
  ASSERT_EQ(pitches.size(), 3u) << what;
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(cents(pitches[i], want[i]), 0.0, 10.0) << what << " " << i;
}

TEST(CaptureMultiPitch, TriadsGiveThreePitchesStrongestFirst) {
  lab_test::TempDir dir;
  const auto x = from_oracle(dir, "triad");
  // Skips the first 2400 samples, 50 ms, so the window does not begin at the very start of the
  // chord.
  const auto s = pitch::Spectrum::create(std::span(x).subspan(2400), 16384, 2, rate);
  expect_triad(notes::multi_pitch(s, {}, 24000).pitches_hz, "numpy");

  // A single tone with harmonics is one pitch explaining nearly all the power.
  const auto one = pitch::Spectrum::create(stiff_tone(220, 0, 8, 16384), 16384, 2, rate);
  const auto mp = notes::multi_pitch(one, {}, 24000);
  ASSERT_EQ(mp.pitches_hz.size(), 1u);
  EXPECT_NEAR(mp.pitches_hz[0], 220.0, 0.5);
  EXPECT_GT(mp.harmonic_share, 0.95);
}

// Without its fundamental, harmonics 2 to 8 still name the tone, not its
// octave: the series through them all outweighs the even ones alone.
TEST(CaptureMultiPitch, AToneWithoutItsFundamentalKeepsItsPitch) {
  // The partials are 220, 330 and so on up to 880 Hz. A 220 Hz tone would explain 220, 440, 660
  // and 880 but leave 330, 550 and 770 over.
  const auto missing = pitch::Spectrum::create(stiff_tone(110, 0, 8, 16384, false), 16384, 2, rate);
  const auto low = notes::multi_pitch(missing, {}, 24000);
  ASSERT_EQ(low.pitches_hz.size(), 1u);
  EXPECT_NEAR(low.pitches_hz[0], 110.0, 0.5);
  EXPECT_GT(low.harmonic_share, 0.95);
}

}  // namespace
