/*
 * Checks the long-term tone analysis: spectral tilt, band edges and resonances. Some tests shape
 * seeded noise to a known spectrum, wrap it in a signal and run the whole analysis; others hand
 * made-up band lists to the single steps, where the expected numbers are exact or nearly so. The
 * full runs also vary the list of note partials and the lowest note, which can remove a resonance
 * or a low edge from the result.
 */
#include "instrument-lab/src/capture/tone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/tests/capture/fixtures.h"

namespace {

using namespace capture_test;
namespace tone = capture::tone;

// Gaussian noise of n samples whose amplitude spectrum follows `gain` (Hz to linear).
std::vector<double> shaped_noise(std::size_t n, double at, const std::function<double(double)>& gain, unsigned seed = 7) {
  // The fixed default seed gives the same noise on each run, so the tolerances in the tests do not
  // meet a new random draw.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0, 1);
  // The noise is made at the next power of two and cut back to n at the end: 192000 samples are
  // made as 262144.
  const std::size_t m = capture::dsp::next_pow2(n);
  std::vector<double> re(m), im(m, 0.0);
  for (auto& x : re) x = g(rng);
  const auto fft = capture::dsp::Fft::create(m);
  fft.forward(re, im);
  for (std::size_t k = 0; k < m; ++k) {
    // Bins k and m - k stand for the same frequency in a real signal. Folding them together gives
    // both the same gain, so the inverse transform stays real and the imaginary part can be
    // dropped.
    const double f = static_cast<double>(std::min(k, m - k)) * at / static_cast<double>(m);
    re[k] *= gain(f), im[k] *= gain(f);
  }
  fft.run(re, im, true);
  re.resize(n);
  double peak = 0;
  for (double x : re) peak = std::max(peak, std::abs(x));
  // Scaling the peak to 0.5 also makes the transform's own scale factor irrelevant.
  for (double& x : re) x *= 0.5 / peak;
  return re;
}

capture::noise::NoiseFloor unmeasured() { return {}; }

TEST(CaptureTone, TooShortGivesTheEmptyResult) {
  const auto signal = capture::Signal::create(audio(sine(440, 0.5, 8000)));
  // The empty list holds the note partials to exclude and the last argument is the lowest note in
  // Hz; infinity stands for no note that could rule out a low edge.
  const auto t = tone::analyze(signal, unmeasured(), {}, INFINITY);
  ASSERT_EQ(t.issues.size(), 1u);
  EXPECT_EQ(t.issues[0].why, "the recording is too short or too quiet for a long-term spectrum");
  EXPECT_TRUE(std::isnan(t.tilt_db_per_octave));
  EXPECT_TRUE(t.ltas.empty());
  EXPECT_EQ(t.confidence, 0.0);
}

TEST(CaptureTone, FullBandAt32kIsLimitedBySampleRate) {
  const auto noise = shaped_noise(32000 * 4, 32000, [](double) { return 1.0; });
  const auto signal = capture::Signal::create(audio(noise, 32000));
  const auto t = tone::analyze(signal, unmeasured(), {}, INFINITY);
  // Half the sample rate is 16 kHz. The noise reaches up to it, so there is no upper edge to
  // report, just the flag that the rate set the limit.
  EXPECT_EQ(signal.bandwidth, 16000.0);
  EXPECT_FALSE(t.high_3db_hz.has_value());
  EXPECT_TRUE(t.limited_by_sample_rate);
}

// A sinc band-pass's brick-wall edges at 120 Hz and 6 kHz.
TEST(CaptureTone, BandPassEdgesWithinASixthOfAnOctave) {
  // The amplitude falls nearly as 1 / sqrt(f), so power halves with each octave: that is the tilt
  // of -3 dB expected below. The 0.01 flattens the slope slightly at the low end.
  const auto noise = shaped_noise(48000 * 6, rate, [](double f) { return f >= 120 && f <= 6000 ? 1.0 / std::sqrt(f / 1000 + 0.01) : 0.0; });
  const auto t = tone::analyze(capture::Signal::create(audio(noise)), unmeasured(), {}, INFINITY);
  ASSERT_TRUE(t.low_3db_hz && t.high_3db_hz) << t.issues.size();
  // A sixth of an octave is a factor of 1.122, so the low edge may lie between about 107 and 135
  // Hz.
  EXPECT_LT(std::abs(std::log2(*t.low_3db_hz / 120)), 1.0 / 6) << *t.low_3db_hz;
  EXPECT_LT(std::abs(std::log2(*t.high_3db_hz / 6000)), 1.0 / 6) << *t.high_3db_hz;
  EXPECT_NEAR(t.tilt_db_per_octave, -3, 0.5);
}

TEST(CaptureTone, HeadBumpAndPitchExclusion) {
  // A 3 dB bump a third of an octave wide at 190 Hz on pink-ish noise.
  const auto bump = [](double f) {
    // The distance from 190 Hz is in units of a sixth of an octave, so the bump falls from 3 dB to
    // 3 / e = 1.1 dB at one unit. The lower limits on f keep bin 0 out of the logarithm and the
    // division.
    const double d = std::log2(std::max(f, 1.0) / 190) / (1.0 / 6);
    return std::pow(10.0, 3.0 * std::exp(-d * d) / 20) / std::sqrt(std::max(f, 20.0) / 1000);
  };
  const auto signal = capture::Signal::create(audio(shaped_noise(48000 * 6, rate, bump)));
  const auto t = tone::analyze(signal, unmeasured(), {}, INFINITY);
  ASSERT_FALSE(t.resonances.empty());
  EXPECT_NEAR(std::log2(t.resonances[0].hz / 190), 0, 1.0 / 6);
  EXPECT_STREQ(t.resonances[0].kind, "head_bump");
  EXPECT_GT(t.resonances[0].gain_db, 2.5);
  // With a note partial at 190 Hz the same bump counts as music, so no resonance may be reported
  // within a sixth of an octave of it.
  const double partial[] = {190.0};
  for (const auto& r : tone::analyze(signal, unmeasured(), partial, INFINITY).resonances)
    EXPECT_GT(std::abs(std::log2(r.hz / 190)), 1.0 / 6) << r.hz;
}

TEST(CaptureTone, TiltFitAndEdgesOnBandLists) {
  tone::Bands bands;
  for (double c = 20 * std::pow(2.0, 1.0 / 12); c < 20000; c *= std::pow(2.0, 1.0 / 6))
    bands.emplace_back(c, -4 * std::log2(c / 1000) + (c > 3000 && c < 4000 ? 40 : 0));  // two outlying bands
  // The fit has to resist the bands raised by 40 dB: a plain least-squares line would be pulled
  // from -4 to about -3.35, outside the tolerance.
  const auto fit = tone::tilt_fit(bands, 150, 20000);
  EXPECT_NEAR(fit.slope, -4, 0.3);
  // Just one band centre, about 1076 Hz, lies in this range, and one point gives no slope.
  EXPECT_TRUE(std::isnan(tone::tilt_fit(bands, 1000, 1100).slope));
  // Flat bands with a step down below 100 Hz: the low edge sits between the two bands.
  tone::Bands flat;
  for (double c = 20 * std::pow(2.0, 1.0 / 12); c < 20000; c *= std::pow(2.0, 1.0 / 6)) flat.emplace_back(c, c < 100 ? -20 : 0);
  // With a slope of 0 and a drop of 3 dB, the edge is sought between the band centres at about 95
  // and 107 Hz.
  const auto e = tone::edges(flat, 0, 3);
  ASSERT_TRUE(e.low);
  EXPECT_GT(*e.low, 80);
  EXPECT_LT(*e.low, 110);
  EXPECT_FALSE(e.high);  // the top band still reaches the threshold
}

// The low-edge checks against the untilted spectrum and the lowest note.
TEST(CaptureTone, LowEdgeChecks) {
  const auto hp = [](double corner) {
    // The corner is captured by value because the returned function outlives this call.
    return [corner](double f) { return f >= corner ? 1.0 : 0.0; };
  };
  const auto signal = capture::Signal::create(audio(shaped_noise(48000 * 6, rate, hp(300))));
  const auto kept = tone::analyze(signal, unmeasured(), {}, INFINITY);
  ASSERT_TRUE(kept.low_3db_hz);
  // The signal is the same as before; the lowest note alone makes the edge near 300 Hz unprovable,
  // and the reason is reported as an issue.
  const auto dropped = tone::analyze(signal, unmeasured(), {}, 200.0);
  EXPECT_FALSE(dropped.low_3db_hz);
  ASSERT_EQ(dropped.issues.size(), 1u);
  EXPECT_EQ(dropped.issues[0].why,
            "the lowest note is 200 Hz, so the music has nothing far enough below its own range to show a low cut");
}

TEST(CaptureTone, LowEdgeKeptWithinOneAndAHalfOctavesOfTheUntiltedOne) {
  // The limit itself is included: against 100 Hz, edges at about 35 and 283 Hz stand, while about
  // 33 and 303 Hz do not. Without an untilted edge to compare with, nothing stands.
  for (const auto& [octaves, kept] : std::vector<std::pair<double, bool>>{{1.5, true}, {-1.5, true}, {1.6, false}, {-1.6, false}})
    EXPECT_EQ(tone::low_edge_stands(100 * std::pow(2.0, octaves), 100.0), kept) << octaves;
  EXPECT_FALSE(tone::low_edge_stands(100, std::nullopt));
}

// Single-band peaks on a flat residual, two octaves apart, so each baseline
// reads the flat level: 5, 6, 4, 5 and 3 dB in rising frequency.
TEST(CaptureTone, OfFiveResonancesTheFourStrongestStay) {
  tone::Bands flat;
  for (double c = 20 * std::pow(2.0, 1.0 / 12); c < 20000; c *= std::pow(2.0, 1.0 / 6)) flat.emplace_back(c, 0.0);
  // Each pair is a band index and its level in dB. The 3 dB peak at index 50 is the weakest and is
  // the one left out.
  const std::pair<std::size_t, double> peaks[] = {{6, 5}, {17, 6}, {28, 4}, {39, 5}, {50, 3}};
  for (const auto& [band, db] : peaks) flat[band].second = db;
  const auto r = tone::resonances(flat, {}, 20000);
  ASSERT_EQ(r.size(), 4u);
  const std::size_t order[] = {17, 6, 39, 28};  // the equal 5 dB ones in rising frequency
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r[i].hz, flat[order[i]].first) << i;
    EXPECT_NEAR(r[i].gain_db, flat[order[i]].second, 1e-9) << i;
  }
  EXPECT_STREQ(r[0].kind, "head_bump");  // 151 Hz
  EXPECT_STREQ(r[3].kind, "resonance");  // 538 Hz
}

}  // namespace
