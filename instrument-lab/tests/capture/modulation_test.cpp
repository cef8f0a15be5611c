/*
 * Tests how pitch movement is measured and told apart: shared wow and flutter of the recording
 * against the vibrato of separate notes. The lower-level cases use exact() to build pitch curves
 * directly, and the rest use held() to synthesize audio with hand-made note records and run the
 * full analysis. Time is counted from the start of the recording throughout, because a swing whose
 * phase continues across notes is the sign of a shared cause. The remaining cases cover input too
 * short or too sparse to measure.
 */
#include "instrument-lab/src/capture/modulation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "instrument-lab/tests/capture/fixtures.h"

namespace {

using namespace capture_test;
namespace modulation = capture::modulation;
using capture::notes::Note;

// The sine runs on recording time, so series with the same phase argument belong to one continuous
// swing wherever they start. The drift, in cents per second, counts from the series' own start.
modulation::Series exact(double hz, double depth, double phase, double start, double seconds, double drift = 0) {
  modulation::Series s;
  for (double t = start; t < start + seconds; t += 0.005) {
    s.times.push_back(t);
    s.cents.push_back(depth * std::sin(2 * pi * hz * t + phase) + drift * (t - start));
  }
  // The single track is a copy of the curve, so a test can damage the track and leave the combined
  // cents intact.
  s.tracks.push_back(s.cents);
  s.max_rate_hz = 35;
  return s;
}

TEST(CaptureModulation, OwnFitAndScanOfAnExactSine) {
  // The drift of 3 cents per second adds up to about 6 over the series; depth and phase must still
  // come out as if it were not there.
  const auto s = exact(5, 10, 0.7, 1.0, 2.0, 3.0);
  const auto o = modulation::own_at(s, 5);
  EXPECT_NEAR(o.depth, 10, 1e-6);
  EXPECT_NEAR(o.phase, 0.7, 1e-6);
  EXPECT_LT(o.depth_error, 1e-6);
  // The scan steps by 0.05 Hz from 3 to 9 and must land within a tenth of a step of the true rate.
  const auto found = modulation::scan(std::span(&s, 1), 3, 9, 0.05);
  ASSERT_TRUE(found);
  EXPECT_NEAR(found->rate, 5, 0.005);
  // A range whose upper end lies below its lower end yields no result rather than a wrong one.
  EXPECT_FALSE(modulation::scan(std::span(&s, 1), 9, 3, 0.05));
}

TEST(CaptureModulation, CoherenceTellsTapeFromVibrato) {
  std::vector<modulation::Series> tape, players;
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> phase(0, 2 * pi);
  for (int n = 0; n < 3; ++n) {
    // All three pieces share phase 0 on recording time, as if one swing ran on through the gaps.
    // The players below draw a phase per note, from a generator with a fixed seed so the test
    // repeats.
    tape.push_back(exact(0.8, 10, 0.0, 2.0 * n, 1.8));
    players.push_back(exact(6, 20, phase(rng), 2.0 * n, 1.8));
  }
  const std::size_t all[] = {0, 1, 2};
  const auto shared = modulation::one_process(tape, all, false, 0.8);
  EXPECT_EQ(shared.coherent, std::optional(true));
  EXPECT_GT(shared.coherence, 0.99);
  const auto own = modulation::one_process(players, all, false, 6);
  EXPECT_EQ(own.coherent, std::optional(false));
  EXPECT_EQ(own.llr, -INFINITY);
  const std::size_t one[] = {0};
  // One series cannot show whether a swing is shared, so the verdict is empty rather than false
  // and the likelihood ratio stays neutral at 0.
  EXPECT_FALSE(modulation::one_process(tape, one, false, 0.8).coherent.has_value());
  EXPECT_EQ(modulation::one_process(tape, one, false, 0.8).llr, 0);
}

TEST(CaptureModulation, SparseTracksGiveNoPartialFit) {
  auto s = exact(5, 10, 0, 0, 2);
  // NaN marks a point where the partial was not tracked; losing every second one is too much for a
  // fit to be returned.
  for (std::size_t i = 0; i < s.tracks[0].size(); i += 2) s.tracks[0][i] = NAN;  // 50 % coverage
  EXPECT_TRUE(modulation::partial_fits(s, 5).empty());
}

// A sustained tone from `begin`, its pitch moved by `cents(t)`, with a note record for it.
struct Held {
  std::vector<double> samples;
  std::vector<Note> notes;
};

// The pitch function receives recording time and the note's number, so a test can choose one swing
// across all notes or a separate one for each. Samples outside the spans stay silent.
Held held(std::vector<std::pair<double, double>> spans, double hz, const std::function<double(double, int)>& cents,
          double total_s) {
  Held out;
  out.samples.assign(static_cast<std::size_t>(total_s * rate), 0.0);
  int n = 0;
  for (const auto& [begin, end] : spans) {
    double phase = 0;
    for (std::size_t i = static_cast<std::size_t>(begin * rate); i < static_cast<std::size_t>(end * rate); ++i) {
      const double t = static_cast<double>(i) / rate;
      // The phase is summed sample by sample, so a moving pitch bends the wave without jumps. 1200
      // cents double the frequency.
      phase += 2 * pi * hz * std::pow(2.0, cents(t, n) / 1200) / rate;
      out.samples[i] = 0.3 * std::sin(phase);
    }
    Note note;
    note.index = static_cast<std::uint64_t>(n);
    // The record is filled by hand because no note detection runs here; it describes a clean
    // single note whose one partial is the sine itself.
    note.polyphony = capture::notes::Polyphony::single;
    note.pitch = capture::notes::NotePitch::at(hz, 0.9, 2);
    note.timbre = capture::notes::NoteTimbre{};
    note.timbre->partials.push_back({1, hz, 0});
    note.start_s = begin - 0.01;
    note.onset_s = note.peak_s = begin;
    note.end_s = end;
    out.notes.push_back(note);
    ++n;
  }
  return out;
}

TEST(CaptureModulation, OneVibratoNoteIsHalfTrusted) {
  const auto h = held({{0.2, 4.2}}, 440, [](double t, int) { return 30 * std::sin(2 * pi * 5.5 * t); }, 4.5);
  const auto m = modulation::analyze(capture::Signal::create(audio(h.samples)), h.notes, {}, {});
  ASSERT_TRUE(m.vibrato);
  EXPECT_NEAR(m.vibrato->rate_hz, 5.5, 0.05);
  EXPECT_NEAR(m.vibrato->depth_cents, 30, 2);
  EXPECT_EQ(m.vibrato_notes, std::vector<std::uint64_t>{0});
  // One note cannot separate vibrato from tape movement, so the swing is reported as vibrato
  // together with an issue that says why wow and flutter are left open.
  ASSERT_FALSE(m.issues.empty());
  EXPECT_EQ(m.issues[0].what, "attitude.wow_flutter");
  EXPECT_TRUE(m.issues[0].why.starts_with("only one note swings (5.5 Hz, \u00b130 cents)")) << m.issues[0].why;
  EXPECT_FALSE(m.wow);
  EXPECT_FALSE(m.flutter);
  // Once the 30-cent swing is explained, little movement may remain; a poor fit of rate or phase
  // would show up here.
  EXPECT_LT(m.residual_cents, 3);
}

TEST(CaptureModulation, WowAcrossNotesKeepsRecordingTime) {
  const auto h = held({{0.2, 3.0}, {3.3, 6.1}, {6.4, 9.2}}, 330, [](double t, int) { return 10 * std::sin(2 * pi * 0.8 * t); },
                      9.5);
  const auto m = modulation::analyze(capture::Signal::create(audio(h.samples)), h.notes, {}, {});
  ASSERT_TRUE(m.wow) << (m.issues.empty() ? "" : m.issues[0].why);
  EXPECT_NEAR(m.wow->rate_hz, 0.8, 0.05);
  EXPECT_NEAR(m.wow->depth_cents, 10, 2);
  // The swing is a pure sine from the start of the recording, so nearly all of its depth belongs
  // in the sine term. Counting time from the start of a note would move part of it elsewhere.
  EXPECT_NEAR(m.wow->sin_cents, 10, 2);
  EXPECT_FALSE(m.vibrato);
}

TEST(CaptureModulation, OwnPhasesAreNotCoherent) {
  // The phases lie far apart, so the notes swing at the same rate but cannot be one continuous
  // movement.
  const double phases[] = {0.0, 2.1, 4.4};
  const auto h = held({{0.2, 2.6}, {2.9, 5.3}, {5.6, 8.0}}, 440,
                      [&](double t, int n) { return 20 * std::sin(2 * pi * 6 * t + phases[n]); }, 8.3);
  const auto m = modulation::analyze(capture::Signal::create(audio(h.samples)), h.notes, {}, {});
  ASSERT_TRUE(m.vibrato);
  EXPECT_EQ(m.vibrato_notes.size(), 3u);
  EXPECT_NEAR(m.vibrato->rate_hz, 6, 0.05);
  // A small flutter may still be found in what is left, but it must not be the 6 Hz vibrato
  // counted a second time.
  if (m.flutter) {
    EXPECT_GT(std::abs(m.flutter->rate_hz - 6), 0.5);
  }
}

TEST(CaptureModulation, NoSustainGivesOnlyTheIssue) {
  // Both notes last half a second, below the one second the analysis asks for, so the residual
  // stays NaN and the confidence 0.
  const auto h = held({{0.2, 0.7}, {1.0, 1.5}}, 440, [](double, int) { return 0.0; }, 2.0);
  const auto m = modulation::analyze(capture::Signal::create(audio(h.samples)), h.notes, {}, {});
  ASSERT_EQ(m.issues.size(), 1u);
  EXPECT_EQ(m.issues[0].why, "no clean note sustains a second or more, so wow and flutter are not measured");
  EXPECT_TRUE(std::isnan(m.residual_cents));
  EXPECT_EQ(m.confidence, 0);
}

// The series' first point lies 96 + 20 * 240 samples after the stretch's start.
TEST(CaptureModulation, SeriesTimesAndSwing) {
  const auto h = held({{0.2, 3.2}}, 440, [](double t, int) { return 20 * std::sin(2 * pi * 5 * t); }, 3.5);
  const auto signal = capture::Signal::create(audio(h.samples));
  const auto s = modulation::series(h.notes[0], signal, {}, {});
  ASSERT_TRUE(s);
  // The stretch starts 0.08 s after the onset, at sample 13440. The first point is then at (13440
  // + 96 + 4800) / 48000 = 0.382 s, and the 240-sample step gives the 5 ms spacing.
  const double first = std::trunc((0.2 + 0.08) * rate);
  EXPECT_NEAR(s->times[0], (first + 96 + 20 * 240) / rate, 1e-12);
  EXPECT_NEAR(s->times[1] - s->times[0], 0.005, 1e-12);
  EXPECT_NEAR(modulation::own_at(*s, 5).depth, 20, 1);
  // A release half a second after the onset falls inside the note, and no series is returned for
  // it.
  const double releases[] = {0.2 + 0.5};
  EXPECT_FALSE(modulation::series(h.notes[0], signal, releases, {}));
}

}  // namespace
