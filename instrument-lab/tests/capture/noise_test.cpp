/*
 * Checks noise-floor measurement and click counting on recordings whose content is known in
 * advance. The samples come either from loops in the tests or from an external oracle that renders
 * noise by kind and length, pass through a Signal, and reach noise::measure or noise::crackle. The
 * expected numbers come from the oracle, from the test's own arithmetic or from fixed limits. The
 * temporary directory handed to the oracle has to outlive the calls that use it.
 */
#include "instrument-lab/src/capture/noise.h"

#include <gtest/gtest.h>

#include <limits>

#include "instrument-lab/src/capture/dsp.h"
#include "instrument-lab/tests/capture/fixtures.h"

namespace noise = vorn_instrument_lab::capture::noise;
using namespace capture_test;

namespace {

constexpr const char* not_clean = "no stretch of the recording is free of notes, so the noise floor is an upper bound";
constexpr const char* rough = "less than 0.3 s of quiet: the noise floor estimate is rough";

// Returns the reasons in the order they were issued, and fails the calling test as a side effect
// if one is filed under something other than noise_floor.
std::vector<std::string> whys(const noise::NoiseFloor& f) {
  std::vector<std::string> out;
  for (const auto& i : f.issues) {
    EXPECT_EQ(i.what, "noise_floor");
    out.push_back(i.why);
  }
  return out;
}

// The trailing 7 is the same in each request, so the tests do not vary it between runs.
// std::to_string writes six decimals, so 0.25 is sent as 0.250000.
std::vector<double> numpy_noise(const lab_test::TempDir& dir, const std::string& kind, double seconds) {
  return from_oracle(dir, "noise " + kind + " " + std::to_string(seconds) + " 7");
}

TEST(CaptureNoise, UnmeasurableRecordingsSayWhy) {
  const auto s = capture::Signal::create(audio(sine(440, 0.1, 2000)));
  const auto f = noise::measure(s);
  EXPECT_EQ(whys(f), std::vector<std::string>{"the recording is too short to find a quiet stretch"});
  EXPECT_FALSE(f.measured);
  EXPECT_EQ(f.level_dbfs, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(f.hiss.color, "none");
  // 1025 is the bin count of a 2048-point real transform (2048 / 2 + 1). The spectrum keeps its
  // full size even though nothing was measured.
  EXPECT_EQ(f.spectrum.size(), 1025u);

  // The burst fills samples 5000 to 7999 of 22528 and the rest is exact zero. That leaves 19528
  // silent samples, about 0.41 s at 48 kHz, which clears the 0.25 s asked for below.
  std::vector<double> x(20 * 1024 + 2048, 0.0);
  for (std::size_t i = 5000; i < 5000 + 3000; ++i) x[i] = 0.1 * std::sin(static_cast<double>(i));
  const auto g = noise::measure(capture::Signal::create(audio(x)));
  EXPECT_EQ(whys(g), std::vector<std::string>{"the recording is digital silence between sounds, so it has no noise floor"});
  EXPECT_FALSE(g.measured);
  EXPECT_GT(g.digital_silence_seconds, 0.25);
}

TEST(CaptureNoise, SeededWhiteNoiseIsCleanAndWhite) {
  lab_test::TempDir dir;
  const auto x = numpy_noise(dir, "white", 10);
  // The oracle gets these very samples back, so its band power and the measured level describe one
  // signal. want[0] is a power, hence 10 * log10 rather than 20.
  write_raw(dir / "x.raw", x);
  const auto want = from_oracle(dir, "band_power " + (dir / "x.raw").string());
  ASSERT_EQ(want.size(), 1u);
  const auto f = noise::measure(capture::Signal::create(audio(x)));
  EXPECT_TRUE(f.measured);
  EXPECT_TRUE(f.clean);
  EXPECT_DOUBLE_EQ(f.confidence, 0.9);
  EXPECT_NEAR(f.level_dbfs, 10 * std::log10(want[0]), 0.3);
  EXPECT_EQ(f.hiss.color, "white");
  EXPECT_NEAR(f.hiss.psd_tilt_db_per_octave, 0.0, 1.0);
  EXPECT_TRUE(f.hiss.present);
  EXPECT_FALSE(f.hum);
  EXPECT_TRUE(whys(f).empty());
  EXPECT_EQ(f.bands.size(), 29u);  // the 20.2 kHz band's upper edge passes 20 kHz
}

TEST(CaptureNoise, ColouredNoiseGetsItsWord) {
  lab_test::TempDir dir;
  for (const auto& [kind, word] : {std::pair{"pink", "pink"}, std::pair{"brown", "dark"}}) {
    const auto f = noise::measure(capture::Signal::create(audio(numpy_noise(dir, kind, 10))));
    EXPECT_EQ(f.hiss.color, word) << kind << " tilt " << f.hiss.psd_tilt_db_per_octave;
  }
}

TEST(CaptureNoise, MainsHumIsFoundAndTheTiltStartsAtOneKilohertz) {
  lab_test::TempDir dir;
  const auto f = noise::measure(capture::Signal::create(audio(numpy_noise(dir, "hum", 10))));
  ASSERT_TRUE(f.hum);
  EXPECT_EQ(f.hum->mains_hz, 50.0);
  EXPECT_NEAR(f.hum->fundamental_hz, 50.0, 0.5);
  ASSERT_GE(f.hum->harmonics.size(), 2u);
  EXPECT_EQ(f.hum->harmonics[0].number, 1u);
  EXPECT_TRUE(f.clean);
  // Repeats the tilt fit by hand over the bands from 1 to 10 kHz, which keeps the 50 Hz hum out of
  // it. The x axis is octaves above 1 kHz. The y axis is level per hertz: a third-octave band is
  // 0.2316 times its centre wide, so the 1 kHz band loses 10 * log10(231.6), about 23.6 dB.
  std::vector<double> x, y;
  for (const auto& [c, level] : f.bands)
    if (c >= 1000 && c <= 10000) {
      x.push_back(std::log2(c / 1000));
      y.push_back(level - 10 * std::log10(c * 0.23156333016903374));
    }
  EXPECT_DOUBLE_EQ(f.hiss.psd_tilt_db_per_octave, vorn_instrument_lab::capture::dsp::line_fit(x, y).slope);
}

TEST(CaptureNoise, ADecayingNoteIsNotClean) {
  std::vector<double> x(5 * 48000);
  std::uint32_t seed = 9;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The product wraps modulo 2^32, which is defined for unsigned values and gives the same noise
    // in each run. The top 24 bits divided by 2^23, less 1, lie in [-1, 1). The two powers
    // together fall by 8 dB per second, 40 dB over the recording.
    seed = seed * 1664525u + 1013904223u;
    const double t = static_cast<double>(i) / rate;
    x[i] = (static_cast<double>(seed >> 8) / 8388608.0 - 1.0) * 0.1 * std::pow(10.0, -2.0 * t / 20.0) *
           std::pow(10.0, -6.0 * t / 20.0);
  }
  const auto f = noise::measure(capture::Signal::create(audio(x)));
  EXPECT_FALSE(f.clean);
  EXPECT_FALSE(f.hum);
  EXPECT_EQ(whys(f)[0], not_clean);
  // An unclean floor is worth at most 0.35, reached at 0.5 s of measured quiet. With 0.2 s it
  // would be 0.35 * 0.4 = 0.14.
  EXPECT_DOUBLE_EQ(f.confidence, 0.35 * std::min(2 * f.measured_seconds, 1.0));
}

TEST(CaptureNoise, LittleQuietIsRough) {
  lab_test::TempDir dir;
  const auto f = noise::measure(capture::Signal::create(audio(numpy_noise(dir, "white", 0.25))));
  EXPECT_LT(f.measured_seconds, 0.3);
  const auto w = whys(f);
  // Other reasons may accompany this one, so the list is searched instead of compared whole.
  EXPECT_NE(std::find(w.begin(), w.end(), rough), w.end());
}

TEST(CaptureCrackle, ThreeClicksInTenSecondsArePresentTwoAreNot) {
  lab_test::TempDir dir;
  struct Case {
    const char* kind;
    std::uint64_t count;
    bool present;
  };
  for (const Case c : {Case{"clicks3", 3, true}, Case{"clicks2", 2, false}}) {
    const auto s = capture::Signal::create(audio(numpy_noise(dir, c.kind, 10)));
    const auto k = noise::crackle(s, {});
    EXPECT_EQ(k.count, c.count) << c.kind;
    EXPECT_DOUBLE_EQ(k.per_second, static_cast<double>(c.count) / 10.0);
    EXPECT_EQ(k.present, c.present);
    EXPECT_TRUE(std::isfinite(k.level_dbfs));
  }
  // A click inside a note's attack zone is not counted; one well after it is.
  const auto s = capture::Signal::create(audio(numpy_noise(dir, "clicks3", 10)));
  vorn_instrument_lab::capture::onsets::Event e;
  e.start_s = 1.45;
  e.onset_s = 1.47;
  e.attacks = {1.48};
  // The event at 1.45 to 1.48 s hides one of the three clicks. Afterwards start_s and attacks move
  // to 0.4 s while onset_s stays at 1.47, so the count going back to 3 shows that the onset alone
  // hides nothing.
  EXPECT_EQ(noise::crackle(s, std::vector{e}).count, 2u);
  e.attacks = {0.4};
  e.start_s = 0.39;
  EXPECT_EQ(noise::crackle(s, std::vector{e}).count, 3u);
  // 2879 samples are one short of 60 ms at 48 kHz. With no click to measure, the level is exactly
  // 0 and not minus infinity.
  EXPECT_EQ(noise::crackle(capture::Signal::create(audio(std::vector<double>(2879, 0.0))), {}).level_dbfs, 0.0);
}

}  // namespace
