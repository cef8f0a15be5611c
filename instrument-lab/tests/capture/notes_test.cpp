/*
 * Checks the step from detected events to notes: pitch, velocity, the stretch usable as a sample,
 * its loop, and the selections made from a finished list. Tests on audio take the whole path from
 * Signal through onsets::detect to notes::analyze. Others build events or notes by hand, so that
 * the expected times and levels can be worked out exactly. The last test switches the debug output
 * through an environment variable of the process and clears it again when done.
 */
#include "instrument-lab/src/capture/notes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <regex>

#include "instrument-lab/src/capture/debug.h"
#include "instrument-lab/src/capture/noise.h"
#include "instrument-lab/src/capture/onsets.h"
#include "instrument-lab/tests/capture/fixtures.h"

namespace notes = vorn_instrument_lab::capture::notes;
namespace onsets = vorn_instrument_lab::capture::onsets;
using namespace capture_test;

namespace {

// The value noise::measure also reports when it could not measure a floor.
constexpr double no_floor = -std::numeric_limits<double>::infinity();

// Runs detection and note analysis with no floor and default settings. When keep is given, it
// receives the signal the notes were taken from.
std::vector<notes::Note> analyze(const wav::Audio& a, capture::Signal* keep = nullptr) {
  const auto s = capture::Signal::create(a);
  const auto events = onsets::detect(s, no_floor).events;
  auto out = notes::analyze(s, events, {}, no_floor);
  if (keep) *keep = s;
  return out;
}

TEST(CaptureNotes, KeyAndCentsFromTheFinalFrequency) {
  const auto p = notes::NotePitch::at(446, 1, 0);
  EXPECT_EQ(p.key, 69);
  // 1200 * log2(446 / 440) is 23.45, and 440 Hz is key 69.
  EXPECT_NEAR(p.cents, 23.45, 0.01);
  EXPECT_EQ(notes::NotePitch::at(440, 1, 0).cents, 0.0);
  // A frequency that is not a number has to give a defined key, since converting NaN to an integer
  // is undefined behaviour.
  EXPECT_EQ(notes::NotePitch::at(std::numeric_limits<double>::quiet_NaN(), 1, 0).key, 0);
}

TEST(CaptureNotes, VelocityFollowsThePeakBelowTheLoudest) {
  const auto s = capture::Signal::create(audio(std::vector<double>(48000, 0.0)));
  std::vector<onsets::Event> events(3);
  for (std::size_t i = 0; i < 3; ++i) {
    events[i].attacks = {0.1 + 0.3 * static_cast<double>(i)};
    // Start, onset and peak all sit on the single attack, at 0.1, 0.4 and 0.7 s, so the notes
    // differ in time and peak level alone.
    events[i].onset_s = events[i].start_s = events[i].peak_s = events[i].attacks[0];
  }
  // Velocity depends on the distance below the loudest peak, here -6 dB. The expected values agree
  // with 1 - d / 40: 36 dB below gives 0.1, and 45 dB below would give -0.125, which is raised to
  // the lower limit of 0.05.
  events[0].peak_db = -6;
  events[1].peak_db = -42;
  events[2].peak_db = -51;
  const auto n = notes::analyze(s, events, {}, no_floor);
  ASSERT_EQ(n.size(), 3u);
  EXPECT_DOUBLE_EQ(n[0].velocity, 1.0);
  EXPECT_NEAR(n[1].velocity, 0.1, 1e-12);
  EXPECT_DOUBLE_EQ(n[2].velocity, 0.05);
  // No note follows the last one, so it runs to the end of the 48000 samples.
  EXPECT_EQ(n[2].end_s, 1.0);
}

TEST(CaptureNotes, PianoKeysVelocitiesAndDecay) {
  std::vector<FluidNote> played;
  // Ten notes on keys 36 to 90 with velocities 20 to 110. Each sounds for 1.3 s of its 1.6 s slot,
  // which leaves 0.3 s before the next strike.
  for (int key = 36, i = 0; key <= 90; key += 6, ++i) played.push_back({key, 20 + 10 * i, 0.3 + 1.6 * i, 1.3});
  const auto a = fluid(0, played, 0.3 + 1.6 * static_cast<double>(played.size()) + 0.5);
  ASSERT_TRUE(a);
  const auto n = analyze(*a);
  ASSERT_EQ(n.size(), played.size());
  for (std::size_t i = 0; i < n.size(); ++i) {
    ASSERT_TRUE(n[i].pitch) << "key " << played[i].key;
    EXPECT_EQ(n[i].pitch->key, played[i].key);
    EXPECT_LE(std::abs(n[i].pitch->cents), 15.0) << "key " << played[i].key;
  }
  // Counts the notes refused a loop because they decay. Matching just the opening words leaves the
  // text after the bracket free to vary.
  std::size_t decays = 0;
  for (const auto& note : n)
    if (note.sample && note.sample->not_loopable && note.sample->not_loopable->starts_with("it decays ("))
      ++decays;
  EXPECT_GT(decays, 0u);

  // On one key, velocities follow the MIDI order.
  const auto struck = fluid(0, {{60, 30, 0.3, 1.0}, {60, 60, 1.8, 1.0}, {60, 90, 3.3, 1.0}, {60, 120, 4.8, 1.0}}, 6.5);
  ASSERT_TRUE(struck);
  const auto v = analyze(*struck);
  ASSERT_EQ(v.size(), 4u);
  for (std::size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i].velocity, v[i - 1].velocity) << i;
  // Velocity is relative to the loudest note of the recording, so the hardest strike gets exactly
  // 1 whatever its MIDI velocity.
  EXPECT_EQ(v[3].velocity, 1.0);
}

TEST(CaptureNotes, SteadyTonesLoop) {
  // numpy-free: a steady tone built here, faded in, with a quiet tail.
  const double hz = 220.0;
  // The tone runs from 0.1 s to 2.5 s of a 3 s buffer. The 2 ms ramp softens its start, and 2.4 s
  // at 220 Hz is 528 whole periods, so it also stops at a zero crossing, without a jump.
  std::vector<double> x(3 * 48000, 0.0);
  for (std::size_t i = 4800; i < 2 * 48000 + 24000; ++i) {
    const double t = static_cast<double>(i - 4800) / rate;
    x[i] = 0.4 * std::min(1.0, t / 0.002) * (std::sin(2 * pi * hz * t) + 0.3 * std::sin(4 * pi * hz * t));
  }
  const auto n = analyze(audio(x));
  ASSERT_EQ(n.size(), 1u);
  ASSERT_TRUE(n[0].sample) << n[0].why_no_sample.value_or("");
  ASSERT_TRUE(n[0].sample->loop) << n[0].sample->not_loopable.value_or("");
  const auto& loop = *n[0].sample->loop;
  // A seamless loop spans whole periods. The target of 0.3 s is 66 periods of 220 Hz, or 14400
  // samples, and the loop may miss that by one sample.
  const double periods = std::round(0.3 * hz);
  EXPECT_NEAR((loop.end_s - loop.start_s) * rate, periods * rate / hz, 1.0);
  EXPECT_GE(loop.correlation, 0.98);

  const auto organ = fluid(16, {{60, 100, 0.3, 2.5}}, 3.5);
  ASSERT_TRUE(organ);
  const auto o = analyze(*organ);
  ASSERT_FALSE(o.empty());
  ASSERT_TRUE(o[0].sample) << o[0].why_no_sample.value_or("");
  // A steady organ reaches the correlation search.
  EXPECT_TRUE(o[0].sample->loop || o[0].sample->not_loopable->starts_with("no seamless loop ("))
      << o[0].sample->not_loopable.value_or("");
}

namespace {

// A 300 Hz note that starts at 0.2 s and peaks at -10 dB at 0.5 s.
notes::Note peaked_note() {
  notes::Note note;
  note.start_s = 0.2;
  note.onset_s = 0.21;
  note.peak_s = 0.5;
  note.peak_db = -10;
  note.pitch = notes::NotePitch::at(300, 1, 0);
  return note;
}

}  // namespace

TEST(CaptureNotes, EmptyPeakWindowKeepsLevelsFinite) {
  const auto s = capture::Signal::create(audio(sine(300, 0.3, 48000)));
  notes::Note note = peaked_note();
  std::vector<double> level(100, -20.0);
  // The next note starts at 0.3 s, before this note's peak at 0.5 s, so no frame lies between the
  // peak and the next note. An average over nothing would not be finite, and that must not reach
  // the decayed or bleed level.
  const notes::SampleContext c{s, level, no_floor, 0.3, true, 0.1, false};
  notes::find_sample(note, c);
  ASSERT_TRUE(note.sample);
  EXPECT_TRUE(std::isfinite(note.sample->decayed_db));
  ASSERT_TRUE(note.sample->bleed_db);
  EXPECT_TRUE(std::isfinite(*note.sample->bleed_db));
}

TEST(CaptureNotes, FadeOutKeepsTheDecayWholeAboveTheFloor) {
  const auto s = capture::Signal::create(audio(sine(300, 4.0, 48000)));
  notes::Note note = peaked_note();
  // Level -10 dB until 0.5 s, then falling at `rate` dB/s; the threshold is
  // the floor + 6 dB.
  const auto cut = [&](double rate, double floor_db, double next_s) {
    // 600 frames of 10 ms describe 6 s, enough for the latest next note used below, at 5.9 s.
    std::vector<double> level(600);
    for (std::size_t i = 0; i < level.size(); ++i)
      level[i] = -10.0 - rate * std::max(static_cast<double>(i) / 100 - 0.5, 0.0);
    // find_sample writes its result into the note, so each cut works on a fresh copy.
    notes::Note n = note;
    notes::find_sample(n, {s, level, floor_db, next_s, true, 0.0, true});
    return *n.sample;
  };
  // 50 dB/s to a -70.25 dB floor: the threshold at frame 159, so the floor
  // is met at 1.64 s; the fade follows that point instead of ending there.
  const auto fast = cut(50, -70.25, 5.9);
  EXPECT_EQ(fast.ends_in, "noise_floor");
  EXPECT_DOUBLE_EQ(fast.fade_out_s, 0.2);
  // The threshold is -64.25 dB. Falling 54.25 dB at 50 dB/s takes 1.085 s from the peak, to 1.585
  // s, so 1.59 s is the first frame under it. The end adds 0.05 s and then the 0.2 s fade, 1.84 s
  // in total.
  EXPECT_DOUBLE_EQ(fast.end_s, 1.59 + 0.05 + 0.2);
  // 10 dB/s to a -40.25 dB floor: the threshold at frame 293. A slow decay
  // keeps its tail too.
  const auto slow = cut(10, -40.25, 5.9);
  EXPECT_DOUBLE_EQ(slow.fade_out_s, 0.2);
  // The same sum with a threshold of -34.25 dB: 24.25 dB at 10 dB/s ends at 2.925 s, which makes
  // 2.93 s the first frame below.
  EXPECT_DOUBLE_EQ(slow.end_s, 2.93 + 0.05 + 0.2);
  // A near next note cuts the sample short; the fade keeps its length.
  const auto near = cut(50, -70.25, 1.6);
  // The sample stops 5 ms before the next note at 1.6 s, because that comes earlier than the 1.84
  // s the decay alone would give.
  EXPECT_DOUBLE_EQ(near.end_s, 1.595);
  EXPECT_DOUBLE_EQ(near.fade_out_s, 0.2);
}

TEST(CaptureNotes, SelectionsForTheFit) {
  // The first note carries a key above the MIDI range and a velocity that is not a number, the
  // second has no sample, and the third is ordinary. The selections have to limit, skip and pass
  // them in turn.
  std::vector<notes::Note> list(3);
  list[0].sample = notes::NoteSample{};
  list[0].sample->root_key = 130;
  list[0].sample->start_s = 1.0;
  list[0].sample->end_s = 2.0;
  list[0].onset_s = 1.0;
  list[0].end_s = 2.0;
  list[0].velocity = std::numeric_limits<double>::quiet_NaN();
  list[2].sample = notes::NoteSample{};
  list[2].sample->root_key = 60;
  list[2].sample->cents = 25;
  list[2].sample->start_s = 3.0;
  list[2].sample->end_s = 4.0;
  list[2].onset_s = 3.0;
  list[2].end_s = 4.0;
  list[2].velocity = 0.5;
  EXPECT_EQ(notes::with_sample(list).size(), 2u);
  // Key 130 is limited to 127, and the keys stay in list order instead of being sorted. of_key
  // below finds the note under the limited key.
  EXPECT_EQ(notes::root_keys(list), (std::vector<std::int32_t>{127, 60}));
  EXPECT_EQ(notes::of_key(list, 127).size(), 1u);
  const auto r = notes::replay(list, std::vector{0.5, 3.02}, false);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_DOUBLE_EQ(r[0].duration, 1.0);  // no release after its onset
  // A velocity that is not a number becomes 0.01, so it cannot spread into the replayed notes.
  EXPECT_EQ(r[0].velocity, 0.01);
  EXPECT_DOUBLE_EQ(r[1].key, 60.25);
  EXPECT_DOUBLE_EQ(r[1].duration, 1.0);  // 3.02 is within 50 ms of the onset, not a release
  // The release at 3.06 s is 60 ms after the onset, past the 50 ms limit, so it shortens the note.
  // With the last argument true, as in the next check, releases are ignored and the full 1 s
  // remains.
  EXPECT_NEAR(notes::replay(list, std::vector{3.06}, false)[1].duration, 0.06, 1e-12);
  EXPECT_DOUBLE_EQ(notes::replay(list, std::vector{3.06}, true)[1].duration, 1.0);
  auto start_late = list;
  start_late[2].sample->start_s = 3.04;
  // From a sample start of 3.04 s the release is just 20 ms away, and the duration is held at 0.05
  // s.
  EXPECT_DOUBLE_EQ(notes::replay(start_late, std::vector{3.06}, false)[1].duration, 0.05);
  // The callback reads n.sample unchecked, so it relies on matching to leave out the second note.
  // The result points into list, which therefore has to outlive it.
  const auto m = notes::matching(list, [](const notes::Note& n) -> std::optional<int> {
    if (n.sample->root_key == 60) return 7;
    return std::nullopt;
  });
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].second, 7);
  EXPECT_EQ(m[0].first, &list[2]);
}

// The contour line through the debug sink, and silence without the variable.
TEST(CaptureDebug, ContourLineOnlyWhenAsked) {
  auto tone = sine(330, 0.3, 48000);
  // 9600 zeros put 0.2 s of silence before the tone.
  tone.insert(tone.begin(), 9600, 0.0);
  const auto a = audio(tone);
  // The variable may already be set in the environment that started the tests, so it is cleared
  // before the silent run.
  unsetenv("VORN_CAPTURE_DEBUG");
  testing::internal::CaptureStderr();
  analyze(a);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  setenv("VORN_CAPTURE_DEBUG", "1", 1);
  testing::internal::CaptureStderr();
  analyze(a);
  const std::string out = testing::internal::GetCapturedStderr();
  unsetenv("VORN_CAPTURE_DEBUG");
  // regex_match has to cover the whole captured text, so a second contour line or any other output
  // on stderr fails the test too.
  EXPECT_TRUE(std::regex_match(out, std::regex("contour [0-9]+\\.[0-9]{2}-[0-9]+\\.[0-9]{2} s: [0-9]+ of [0-9]+ frames, "
                                               "[0-9]+ on the model, centre -?[0-9]+\\.[0-9]{2} spread [0-9]+\\.[0-9] "
                                               "roughness ([0-9]+\\.[0-9]{2}|inf) periodic (true|false)\n")))
      << out;
}

}  // namespace
