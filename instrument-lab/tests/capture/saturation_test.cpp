/*
 * Feeds the saturation analysis decaying notes whose distortion is known and checks its verdict,
 * drive and confidence. The analysis is expected to tell distortion from timbre by how fast a
 * harmonic's level moves with the fundamental's as a note decays. take() makes the notes and their
 * records, second_harmonic() replaces the sound but keeps those records, and the last test checks
 * the conversion from third-harmonic level to drive by itself.
 */
#include "instrument-lab/src/capture/saturation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>

#include "instrument-lab/tests/capture/fixtures.h"

namespace {

using namespace capture_test;
namespace saturation = capture::saturation;
using capture::notes::Note;

// The notes carry times in seconds that refer to positions in `samples`, so neither can be moved
// without the other.
struct Take {
  std::vector<double> samples;
  std::vector<Note> notes;
};

// Notes of `hz` decaying 10 dB/s from +1 dBFS (full scale where the first frame is read), each `seconds` long, through `shape`.
Take take(int count, double hz, double seconds, double (*shape)(double)) {
  Take out;
  // Each slot is 0.3 s longer than its note: 2400 samples (50 ms at 48 kHz) of silence come before
  // it and the rest after, so neighbouring notes do not overlap.
  const std::size_t each = static_cast<std::size_t>((seconds + 0.3) * rate);
  out.samples.assign(each * static_cast<std::size_t>(count), 0.0);
  for (int n = 0; n < count; ++n) {
    const std::size_t at = static_cast<std::size_t>(n) * each + 2400;
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * rate); ++i) {
      const double t = static_cast<double>(i) / rate;
      // The level before shaping is 1 - 10t dB: an amplitude of 1.12 at the start, 1.0 after 0.1 s
      // and 0.1 after 2.1 s. This sweep drives the shape less and less as the note decays.
      out.samples[at + i] = shape(std::pow(10.0, (1 - 10 * t) / 20) * std::sin(2 * pi * hz * t));
    }
    Note note;
    note.index = static_cast<std::uint64_t>(n);
    note.polyphony = capture::notes::Polyphony::single;
    note.pitch = capture::notes::NotePitch::at(hz, 0.9, 1);
    note.start_s = static_cast<double>(at) / rate - 0.01;
    note.onset_s = note.peak_s = static_cast<double>(at) / rate;
    note.end_s = note.peak_s + seconds;
    out.notes.push_back(note);
  }
  return out;
}

// tanh is an odd function, so a sine through it gains only odd harmonics. The gain of 2 is the
// drive the analysis should find.
double driven(double x) { return std::tanh(2 * x); }
double linear(double x) { return x; }

TEST(CaptureSaturation, TanhDecaysAreOddWithTheirDrive) {
  const auto t = take(3, 220, 3.0, driven);
  const auto s = saturation::analyze(capture::Signal::create(audio(t.samples)), t.notes, {});
  EXPECT_STREQ(s.verdict, "detected");
  ASSERT_TRUE(s.character && s.drive);
  EXPECT_STREQ(*s.character, "odd");
  EXPECT_NEAR(*s.drive / 2, 1, 0.2);
  EXPECT_EQ(s.notes_used, 3u);
}

TEST(CaptureSaturation, CleanDecaysShowNone) {
  const auto t = take(2, 220, 2.0, linear);
  const auto s = saturation::analyze(capture::Signal::create(audio(t.samples)), t.notes, {});
  EXPECT_STREQ(s.verdict, "none");
  EXPECT_EQ(s.notes_with_evidence, 0u);
  // Two clean notes give 0.64, the same factor that scales the two notes of evidence among three
  // further down.
  EXPECT_NEAR(s.confidence, 1 - 0.36, 1e-12);
}

TEST(CaptureSaturation, NotesTooShortOrUnclearAreUnused) {
  // 0.3 s is far below the 0.67 s that the shorter frame needs.
  auto t = take(1, 440, 0.3, driven);
  const auto s = saturation::analyze(capture::Signal::create(audio(t.samples)), t.notes, {});
  EXPECT_STREQ(s.verdict, "unknown");
  EXPECT_EQ(s.notes_used, 0u);
  ASSERT_EQ(s.issues.size(), 1u);
  EXPECT_EQ(s.issues[0].why, "no clean note sustains long enough to compare its harmonics with its fundamental");
  t = take(1, 220, 2.0, driven);
  // At 2 s the note is long enough, so the chord label alone rules it out.
  t.notes[0].polyphony = capture::notes::Polyphony::chord;
  EXPECT_EQ(saturation::analyze(capture::Signal::create(audio(t.samples)), t.notes, {}).notes_used, 0u);
}

// Notes of `hz` whose fundamental falls 10 dB/s from -6 dBFS with a second
// harmonic 20 dB below it that falls `slopes[i]` dB per dB of the fundamental.
Take second_harmonic(const std::vector<double>& slopes, double hz = 220, double seconds = 3.0) {
  Take out = take(static_cast<int>(slopes.size()), hz, seconds, linear);
  // Only the note records and the buffer length are kept from take().
  std::fill(out.samples.begin(), out.samples.end(), 0.0);
  for (std::size_t n = 0; n < slopes.size(); ++n) {
    // Rounds because peak_s was made by dividing by the rate, and multiplying back may land just
    // below the whole sample, where a plain cast would lose one.
    const auto at = static_cast<std::size_t>(std::llround((out.notes[n].peak_s) * rate));
    for (std::size_t i = 0; i < static_cast<std::size_t>(seconds * rate); ++i) {
      const double t = static_cast<double>(i) / rate;
      // After 1 s the fundamental is at -16 dB. With slope 1 the harmonic is at -36 dB, still 20
      // dB below it; with slope 2 it is at -46 dB, so the gap has grown to 30 dB.
      const double first = -6 - 10 * t, second = -26 + slopes[n] * (first + 6);
      out.samples[at + i] =
          std::pow(10.0, first / 20) * std::sin(2 * pi * hz * t) + std::pow(10.0, second / 20) * std::sin(4 * pi * hz * t);
    }
  }
  return out;
}

TEST(CaptureSaturation, OnlyASecondHarmonicGrowingTwiceAsFastIsEvidence) {
  const auto analyzed = [](const Take& t) { return saturation::analyze(capture::Signal::create(audio(t.samples)), t.notes, {}); };
  // A harmonic that keeps its distance from the fundamental is part of the note's own timbre. One
  // made by a weak square-law distortion changes by 2 dB per dB.
  const auto follows = analyzed(second_harmonic({1.0, 1.0}));
  EXPECT_STREQ(follows.verdict, "none");
  EXPECT_EQ(follows.notes_with_evidence, 0u);
  ASSERT_FALSE(follows.slopes.empty());
  // Each entry pairs a harmonic's number with its slope.
  EXPECT_EQ(follows.slopes[0].first, 2u);
  EXPECT_NEAR(follows.slopes[0].second, 1.0, 0.05);

  const auto grows = analyzed(second_harmonic({2.0, 2.0}));
  EXPECT_STREQ(grows.verdict, "detected");
  ASSERT_TRUE(grows.character && grows.thd_db);
  EXPECT_STREQ(*grows.character, "even");
  EXPECT_NEAR(grows.slopes[0].second, 2.0, 0.05);
  EXPECT_FALSE(grows.drive);  // no third harmonic to match

  // Two notes of evidence among three decaying: 2 >= 2 and 4 >= 3.
  const auto two_of_three = analyzed(second_harmonic({2.0, 1.0, 2.0}));
  EXPECT_STREQ(two_of_three.verdict, "detected");
  EXPECT_EQ(two_of_three.notes_with_evidence, 2u);
  // 2/3 * 0.64 is about 0.43, so the cap of 0.85 does not apply here.
  EXPECT_NEAR(two_of_three.confidence, std::min(2.0 / 3 * 0.64, 0.85), 1e-12);
  // A single note fails the first condition, so the verdict stays at "possible", with half of its
  // one-third share as confidence.
  const auto one_of_three = analyzed(second_harmonic({1.0, 2.0, 1.0}));
  EXPECT_STREQ(one_of_three.verdict, "possible");
  EXPECT_NEAR(one_of_three.confidence, 0.5 / 3, 1e-12);
}

// 8 frames need 0.5 s plus a frame's length between peak and end: 0.67 s at
// 8192 samples, 0.84 s at 16384, which a fundamental under 100 Hz takes.
TEST(CaptureSaturation, FrameLengthDoublesUnderOneHundredHertz) {
  // At 100 Hz exactly the shorter frame still applies, and 0.75 s suffices. At 95 Hz the same
  // length is too short for the longer frame, while 0.9 s is enough.
  for (const auto& [hz, seconds, used] :
       std::vector<std::tuple<double, double, std::uint64_t>>{{100, 0.75, 1}, {95, 0.75, 0}, {95, 0.9, 1}}) {
    const auto t = take(1, hz, seconds, linear);
    EXPECT_EQ(saturation::analyze(capture::Signal::create(audio(t.samples)), t.notes, {}).notes_used, used) << hz << " " << seconds;
  }
}

TEST(CaptureSaturation, DriveForH3InvertsTheTanhStage) {
  for (double g : {0.5, 2.0, 8.0}) {
    // The third harmonic of tanh(g sin) through a 512-point sum, as the search computes it.
    double third = 0, first = 0;
    // Projects the output on the first and third sine over one period. The sums are not
    // normalised, as the common factor cancels in their ratio.
    for (int n = 0; n < 512; ++n) {
      const double th = 2 * pi * n / 512;
      third += std::tanh(g * std::sin(th)) * std::sin(3 * th);
      first += std::tanh(g * std::sin(th)) * std::sin(th);
    }
    const auto d = saturation::drive_for_h3(20 * std::log10(std::abs(third / first)));
    ASSERT_TRUE(d);
    EXPECT_NEAR(*d, g, 1e-6 * g);
  }
  EXPECT_FALSE(saturation::drive_for_h3(-200));  // below a gain of 0.01
  // 0 dB would need a third harmonic as strong as the fundamental. Even at endless gain tanh only
  // approaches a square wave, whose third harmonic is 1/3 of the first, or -9.5 dB.
  EXPECT_FALSE(saturation::drive_for_h3(0));
}

}  // namespace
