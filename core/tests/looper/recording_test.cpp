// Recording passes against the scripted host at 120 bpm in 4/4: count-ins,
// first lengths, overdub laps and takes, capture and audio takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/tests/looper/host.h"

namespace {

using namespace looper_test;

using E = lp::Effect;
using C = lp::Command;
using Tag = lp::Transport::Tag;
using Start = lp::PassStart::Kind;

// Ticks until the playhead reaches `beat` exactly (a tick moves 0.05 beats).

void key(Host& host, const lp::Looper& looper, bool on, double midi, double velocity = 0.8) {
  // The key is stamped with the host's present time, so it lands on the beat the playhead has
  // reached; tests that need a late key build the Capture themselves. ASSERT_TRUE leaves only this
  // helper, so after a failure here the calling test still runs on.
  ASSERT_TRUE(host.run(looper, C::Capture{on, midi, velocity, host.now}));
}

// A MIDI first recording counting in one bar, run up to beat 0.
lp::Looper counted_in(Host& host, lp::Settings settings = {}) {
  // The count-in must be set before Record, which takes its start from it. One bar of 4/4 puts the
  // playhead about 4 beats before zero, and run_to then brings it to beat 0, so later run_to calls
  // can name beats of the recording directly.
  lp::Looper looper = make_looper(settings);
  host.count_in = 1;
  // ASSERT_TRUE works only in functions that return void, and this one returns the looper, so a
  // failed record throws to end the test.
  if (!host.run(looper, C::Record{})) throw std::runtime_error("record failed");
  EXPECT_TRUE(run_to(host, looper, 0));
  return looper;
}

// The host's reply is a number of bars that the looper rounds and limits: 1.4 gives 1, 2.5 rounds
// up to 3 and 7 is held to 4. NaN and 0 both give no count-in, and the pass then waits for the
// first key instead.
TEST(LooperRecord, CountInBarsRoundAndClamp) {
  struct Case {
    double reply;
    double bars;
  };
  for (const Case c : {Case{1.4, 1}, Case{2.5, 3}, Case{7, 4}, Case{std::nan(""), 0}, Case{0, 0}}) {
    Host host;
    host.count_in = c.reply;
    const lp::Looper looper = make_looper();
    ASSERT_TRUE(host.run(looper, C::Record{}));
    const auto s = looper.state().use();
    ASSERT_EQ(s->transport.tag, Tag::Recording) << c.reply;
    const lp::PassStart start = s->transport.pass->start;
    if (c.bars == 0) {
      EXPECT_EQ(start.kind, Start::Waiting) << c.reply;
      EXPECT_EQ(host.published.back().phase, lp::Phase::Waiting);
    } else {
      EXPECT_EQ(start, lp::PassStart::count_in(0, 4 * c.bars)) << c.reply;
      // The playhead starts 0.024 beats ahead of the count-in, which is 0.012 s at 120 bpm. A
      // reply of 1.4 makes one bar, so the position is -4.024.
      EXPECT_DOUBLE_EQ(s->position, -4 * c.bars - 0.024);
      EXPECT_EQ(host.published.back().phase, lp::Phase::CountIn);
    }
  }
}

// An audio target does not wait for a first key: with no count-in set on the host it still gets
// one bar, a lead of 4 beats to beat 0. The number the host answers to RecordAudio becomes the
// take's name, so 7 is kept as the string "7".
TEST(LooperRecord, AnAudioTargetCountsInOneBarWithTheCountInOff) {
  Host host;
  host.answer_with<E::RecordAudio>(lp::Reply::Number{7});
  const lp::Looper looper = make_looper();
  looper.state().use()->kinds[0] = lf::TrackKind::Audio;
  ASSERT_TRUE(host.run(looper, C::Record{}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.pass->start, lp::PassStart::count_in(0, 4));
  EXPECT_EQ(s->transport.pass->audio_take, "7");
  ASSERT_EQ(host.logged<E::RecordAudio>().size(), 1u);
}

// Unlike the test above, no answer to RecordAudio is scripted here, and the looper takes that as
// an input that didn't start. The position is set to 6.5 so that a rewind or a half-started pass
// would show, and no timer may be left running.
TEST(LooperRecord, AnAudioTakeThatDidNotStartLeavesTheLoopAsItWas) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  looper.state().use()->kinds[1] = lf::TrackKind::Audio;
  looper.state().use()->armed = 1;
  looper.state().use()->position = 6.5;
  ASSERT_TRUE(host.run(looper, C::Record{}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Paused);
  EXPECT_EQ(s->position, 6.5);
  EXPECT_FALSE(s->timer);
  EXPECT_EQ(host.published.back().message, "The audio input didn\u2019t start, so nothing was recorded.");
  EXPECT_EQ(host.published.back().state, lp::Mode::Paused);
}

// A start within a short distance of the loop end goes to the top: 15.8 of 16 becomes 0, while
// 15.0 stays. A position past the end is wrapped first, so 20 becomes 4. The playhead then stands
// 0.024 beats before the chosen beat.
TEST(LooperRecord, AStoppedLoopOverdubsFromTheTopNearItsEnd) {
  for (const auto& [at, from] : {std::pair{15.8, 0.0}, std::pair{15.0, 15.0}, std::pair{20.0, 4.0}}) {
    Host host;
    const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
    looper.state().use()->position = at;
    ASSERT_TRUE(host.run(looper, C::Record{}));
    const auto s = looper.state().use();
    ASSERT_EQ(s->transport.tag, Tag::Overdubbing) << at;
    EXPECT_EQ(s->transport.pass->began_at, from) << at;
    EXPECT_NEAR(s->position, from - 0.024, 1e-12) << at;
  }
}

// The playhead counts on across laps, so beat 19 of an 8-beat loop is lap 2, beat 3 (19 - 2 * 8).
// The pass starts as Running, with neither a count-in nor a wait.
TEST(LooperRecord, RecordingWhilePlayingOverdubsFromTheLiveBeat) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(run_to(host, looper, 19));
  ASSERT_TRUE(host.run(looper, C::Record{}));
  const auto s = looper.state().use();
  ASSERT_EQ(s->transport.tag, Tag::Overdubbing);
  EXPECT_NEAR(s->transport.pass->began_at, 3, 1e-9);
  EXPECT_EQ(s->transport.pass->lap, 2);
  EXPECT_EQ(s->transport.pass->start.kind, Start::Running);
}

// Builds a loop with a drum pattern and no layers. Four steps make a beat, so 32 steps last 8
// beats and 64 last 16. The stored length of 4 is shorter than that, which lets a test see the
// pattern decide the length on load.
lf::LoopData drums_only(std::uint8_t steps) {
  lf::LoopData l = loop_of(0, {});
  l.layers.clear();
  l.version = 4;
  l.length = 4;
  vorn_core::drum_machine::DrumMachine d;
  auto p = vorn_core::drum_machine::Pattern::make(0);
  p.length = steps;
  p.lanes[0].steps.push_back(step_at(0));
  p.lanes[4].steps.push_back(step_at(2));
  d.store(p);
  l.drums = d;
  return l;
}

// With looping off nothing fixes the length, so this is a first recording and not an overdub. At
// beat 5 the next boundary of the 8-beat pattern is 8; that boundary becomes beat 0, so the
// playhead moves to 5 - 8 = -3 and the remaining 3 beats serve as the count-in.
TEST(LooperRecord, OverDrumsStartsAtTheNextPatternBoundaryWithTimeShifted) {
  lp::Settings linear;
  linear.looping = false;
  Host host;
  const lp::Looper looper = loaded(host, drums_only(32), linear);
  EXPECT_EQ(looper.state().use()->length, 8);
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(run_to(host, looper, 5));
  ASSERT_TRUE(host.run(looper, C::Record{}));
  const auto s = looper.state().use();
  ASSERT_EQ(s->transport.tag, Tag::Recording);
  EXPECT_NEAR(s->position, -3, 1e-9);
  EXPECT_EQ(s->transport.pass->start.kind, Start::CountIn);
  EXPECT_EQ(s->transport.pass->start.beat, 0);
  EXPECT_NEAR(s->transport.pass->start.lead, 3, 1e-9);
  EXPECT_EQ(s->transport.pass->drum_window, (lp::DrumWindow{0, 8, 0}));
  // The length goes back to 0 while a first recording is open; the commit sets it.
  EXPECT_EQ(s->length, 0);
}

// Arming track 1 at beat 6 finishes the first recording on track 0, with its length rounded up
// from 6 to 8, and goes straight on as an overdub from beat 6. The recorded layer has to stay on
// the old track even though the armed track has changed.
TEST(LooperRecord, ArmingAnotherTrackCommitsAFirstRecordingAndOverdubs) {
  Host host;
  const lp::Looper looper = counted_in(host);
  ASSERT_TRUE(run_to(host, looper, 1));
  key(host, looper, true, 60);
  key(host, looper, false, 60);
  ASSERT_TRUE(run_to(host, looper, 6));
  ASSERT_TRUE(host.run(looper, C::Arm{1}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->length, 8);
  ASSERT_EQ(s->layers.size(), 1u);
  EXPECT_EQ(s->layers[0].track, 0);
  EXPECT_EQ(s->transport.tag, Tag::Overdubbing);
  EXPECT_EQ(s->armed, 1u);
  EXPECT_NEAR(s->transport.pass->began_at, 6, 1e-9);
}

// Nothing has been played yet, so there is nothing to commit: the same waiting pass carries on and
// the first key will go to track 2.
TEST(LooperRecord, ArmingWhileAFirstRecordingWaitsOnlyMovesTheTarget) {
  Host host;
  const lp::Looper looper = make_looper();
  ASSERT_TRUE(host.run(looper, C::Record{}));
  ASSERT_TRUE(host.run(looper, C::Arm{2}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Recording);
  EXPECT_EQ(s->transport.pass->start.kind, Start::Waiting);
  EXPECT_EQ(s->armed, 2u);
}

// The first value names a MIDI track and the second an audio track. With both given, the MIDI one
// is armed and the audio one becomes the second target; with the audio one alone, it is armed
// itself and the second target is cleared. Taking a track as a target also unmutes it.
TEST(LooperRecord, RecordTargets) {
  Host host;
  const lp::Looper looper = make_looper();
  {
    auto s = looper.state().use();
    s->kinds[3] = lf::TrackKind::Audio;
    s->muted[3] = true;
  }
  // std::get throws if the response is not a flag, so a reply of another kind fails the test
  // instead of being read as false.
  const auto flag = [&](C::RecordTargets c) { return std::get<lp::Response::Flag>(host.run(looper, c)->kind).value; };
  EXPECT_TRUE(flag({2.0, 3.0}));
  EXPECT_EQ(looper.state().use()->armed, 2u);
  EXPECT_EQ(looper.state().use()->second_target, 3u);
  EXPECT_FALSE(looper.state().use()->muted[3]);
  EXPECT_FALSE(flag({3.0, std::nullopt}));  // an audio track as the MIDI target
  EXPECT_FALSE(flag({std::nullopt, std::nullopt}));
  EXPECT_TRUE(flag({std::nullopt, 3.0}));
  EXPECT_EQ(looper.state().use()->armed, 3u);
  EXPECT_FALSE(looper.state().use()->second_target);
}

// ---- Commit ---------------------------------------------------------------

struct Played {
  double on, off, midi;
};

// Records the given keys after a one-bar count-in, finishes at stop_at and returns the length the
// commit chose.
double first_length(const std::vector<Played>& keys, double stop_at) {
  Host host;
  const lp::Looper looper = counted_in(host);
  std::vector<std::pair<double, std::pair<bool, double>>> events;
  for (const Played& k : keys) {
    events.push_back({k.on, {true, k.midi}});
    events.push_back({k.off, {false, k.midi}});
  }
  // run_to only moves forward, so the events of overlapping keys must be put in beat order. The
  // stable sort keeps a key's press ahead of its release when both fall on the same beat.
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [beat, e] : events) {
    EXPECT_TRUE(run_to(host, looper, beat));
    key(host, looper, e.first, e.second);
  }
  EXPECT_TRUE(run_to(host, looper, stop_at));
  EXPECT_TRUE(host.run(looper, C::Finish{}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Playing);
  return s->length;
}

TEST(LooperCommit, TheFirstLengthRoundsToBarsWithinTheTolerance) {
  // 9.1 is too far past the bar line at 8 to count as a late stop, so the length goes up to the
  // next bar, 12.
  EXPECT_EQ(first_length({{1, 2, 60}}, 9.1), 12);
  EXPECT_EQ(first_length({{0.5, 1, 60}}, 2), 4);  // shorter than a bar
  EXPECT_EQ(first_length({{0.5, 1, 60}}, 8), 8);  // on the bar line
  // A stop at 8.2 is close enough to 8 to round down, as the next test shows, but here the one key
  // begins at 8.05. Cutting at 8 would leave no note at all, so the length goes up to 12.
  EXPECT_EQ(first_length({{8.05, 8.1, 62}}, 8.2), 12);
}

// The stop at 8.2 rounds down to 8, which treats three keys differently. 60 lies wholly inside and
// keeps its duration of 1; 64, held from 7, is cut at 8 and also lasts 1; 67 begins at 8.1, past
// the new end, and is dropped.
TEST(LooperCommit, AStopJustPastABarLineDropsTheNotesAfterIt) {
  Host host;
  const lp::Looper looper = counted_in(host);
  ASSERT_TRUE(run_to(host, looper, 3));
  key(host, looper, true, 60);
  ASSERT_TRUE(run_to(host, looper, 4));
  key(host, looper, false, 60);
  ASSERT_TRUE(run_to(host, looper, 7));
  key(host, looper, true, 64);  // held to the end: cut at the new length
  ASSERT_TRUE(run_to(host, looper, 8.1));
  key(host, looper, true, 67);
  ASSERT_TRUE(run_to(host, looper, 8.2));
  ASSERT_TRUE(host.run(looper, C::Finish{}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->length, 8);
  ASSERT_EQ(s->layers.size(), 1u);
  const auto& notes = s->layers[0].notes;
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].midi, 60);
  EXPECT_NEAR(notes[0].duration, 1, 1e-9);
  EXPECT_EQ(notes[1].midi, 64);  // held to the finish, then cut at the loop end
  EXPECT_NEAR(notes[1].duration, 1, 1e-9);
  EXPECT_EQ(s->undo.size(), 1u);
  EXPECT_EQ(s->undo.back().label, "pass");
}

TEST(LooperCommit, APatternFloorsTheFirstLength) {
  Host host;
  lf::LoopData d = drums_only(64);
  const lp::Looper looper = loaded(host, d);
  looper.state().use()->looping = false;  // nothing fixes the length, so record runs over the drums
  ASSERT_TRUE(host.run(looper, C::Record{}));
  // Looping is back on by the time the pass finishes. The stop at beat 4 would give one bar on its
  // own, but the 64-step pattern lasts 16 beats and the loop may not be shorter than that.
  looper.state().use()->looping = true;
  ASSERT_TRUE(run_to(host, looper, 1));
  key(host, looper, true, 60);
  key(host, looper, false, 60);
  ASSERT_TRUE(run_to(host, looper, 4));
  ASSERT_TRUE(host.run(looper, C::Finish{}));
  EXPECT_EQ(looper.state().use()->length, 16);
}

TEST(LooperCommit, AFirstRecordingStopsAtTheLengthLimit) {
  Host host;
  const lp::Looper looper = counted_in(host);
  ASSERT_TRUE(run_to(host, looper, 1));
  key(host, looper, true, 60);
  {
    // Far along, as if it had run for an hour.
    auto s = looper.state().use();
    // Moving the playhead by hand saves some 80,000 ticks. Key 60 is still held from beat 1, and
    // 62 is pressed just short of the limit, so both have to be cut when the pass ends.
    s->position = 4095.9;
  }
  key(host, looper, true, 62);
  // From 4095.9 about two ticks reach 4096; the cap of 20 keeps a pass that never ends from
  // hanging the test.
  for (int i = 0; i < 20 && looper.state().use()->transport.tag == Tag::Recording; ++i) ASSERT_TRUE(tick(host, looper));
  EXPECT_EQ(snapshot_fault(looper), "");
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Playing);
  EXPECT_EQ(s->length, 4096);
  EXPECT_TRUE(std::any_of(host.published.begin(), host.published.end(),
                          [](const lp::Publication& p) { return p.message == "Layer finished at the length limit."; }));
  // Each note must end by beat 4096, including the one held since beat 1. at(0) throws if no layer
  // was stored, where plain indexing would be undefined.
  for (const auto& n : s->layers.at(0).notes) EXPECT_LE(n.beat + n.duration, 4096) << n.midi;
}

// With looping off an overdub can run past the loop's 4092 beats, up to the limit of 4096. Key 60,
// held from 4095.5, is cut to end exactly there, and 62 must leave no note.
TEST(LooperCommit, ALinearOverdubEndsItsNotesByTheLengthLimit) {
  lp::Settings linear;
  linear.looping = false;
  Host host;
  const lp::Looper looper = loaded(host, loop_of(4092, {note(1, 0)}), linear);
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(host.run(looper, C::Record{}));
  looper.state().use()->position = 4095.5;
  key(host, looper, true, 60);
  ASSERT_TRUE(run_to(host, looper, 4095.99));
  // Moving the clock without a tick puts the next key at about 4096.01, since 0.01 s is 0.02
  // beats, before the looper has had a chance to end the pass at the limit. The short tick below
  // then ends it.
  host.now += 0.01;
  key(host, looper, true, 62);  // after the last beat a loop stores
  ASSERT_TRUE(tick(host, looper, 0.001));
  EXPECT_EQ(snapshot_fault(looper), "");
  const auto s = looper.state().use();
  ASSERT_EQ(s->transport.tag, Tag::Playing);
  EXPECT_EQ(s->length, 4096);
  ASSERT_EQ(s->layers.size(), 2u);
  ASSERT_EQ(s->layers[1].notes.size(), 1u);
  EXPECT_EQ(s->layers[1].notes[0].midi, 60);
  EXPECT_EQ(s->layers[1].notes[0].beat + s->layers[1].notes[0].duration, 4096);
}

// The stop at 21 lies past the old end of 16, so the length grows to the next bar line, 24, and
// not just to 21.
TEST(LooperCommit, ALinearOverdubGrowsByWholeBars) {
  lp::Settings linear;
  linear.looping = false;
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}), linear);
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(host.run(looper, C::Record{}));
  ASSERT_TRUE(run_to(host, looper, 18));
  key(host, looper, true, 60);
  ASSERT_TRUE(run_to(host, looper, 21));
  ASSERT_TRUE(host.run(looper, C::Finish{}));
  EXPECT_EQ(looper.state().use()->length, 24);
}

// Three laps of a one-bar loop with a key in each, then a stop 0.1 beat into
// the fourth with a key just played.
std::vector<lf::Layer> three_laps(bool takes) {
  lp::Settings settings;
  settings.takes = takes;
  Host host;
  const lp::Looper looper = loaded(host, loop_of(4, {note(1, 0, 0.5, 48)}), settings);
  // The loaded layer is on track 0, so recording to track 1 keeps the new layers apart from it. It
  // stays first in the list, which is why the return value skips one layer.
  looper.state().use()->armed = 1;
  EXPECT_TRUE(host.run(looper, C::Play{}));
  // Recording begins once the playhead is on beat 0, so that the laps fall on 0, 4 and 8 and the
  // keys at 1, 5 and 9 share the same place in the loop.
  EXPECT_TRUE(run_to(host, looper, 0));
  EXPECT_TRUE(host.run(looper, C::Record{}));
  for (int lap = 0; lap < 3; ++lap) {
    EXPECT_TRUE(run_to(host, looper, lap * 4 + 1));
    key(host, looper, true, 60 + lap);
    EXPECT_TRUE(run_to(host, looper, lap * 4 + 2));
    key(host, looper, false, 60 + lap);
  }
  EXPECT_TRUE(run_to(host, looper, 12.05));
  key(host, looper, true, 70);
  EXPECT_TRUE(run_to(host, looper, 12.1));
  EXPECT_TRUE(host.run(looper, C::Finish{}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Playing);
  // One step a pass with takes; without them one a lap, so undo takes back a lap.
  EXPECT_EQ(s->undo.size(), takes ? 1u : 4u);
  return std::vector<lf::Layer>(s->layers.begin() + 1, s->layers.end());
}

// Each full lap becomes a take of one group, numbered from 1, and just the newest is active. Beats
// are stored from the top of the loop, so the key at 9 in the third lap is kept at 1. The fourth
// lap, stopped after 0.1 beat, leaves no take and its key is not in any of them.
TEST(LooperCommit, LapsWithTakesBecomeOneGroup) {
  const std::vector<lf::Layer> takes = three_laps(true);
  ASSERT_EQ(takes.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(takes[i].group, takes[0].group);
    EXPECT_EQ(takes[i].take, static_cast<double>(i + 1));
    EXPECT_EQ(takes[i].active, i == 2);
    ASSERT_EQ(takes[i].notes.size(), 1u);
    EXPECT_EQ(takes[i].notes[0].midi, 60 + static_cast<double>(i));
    EXPECT_NEAR(takes[i].notes[0].beat, 1, 1e-9);
    EXPECT_EQ(takes[i].span, (lf::Span{0, 4}));
  }
}

// Without takes the keys 60, 61, 62 and 70 all end up in a single layer that has no group.
TEST(LooperCommit, LapsWithoutTakesMergeIntoOneLayer) {
  const std::vector<lf::Layer> merged = three_laps(false);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_FALSE(merged[0].group);
  EXPECT_EQ(merged[0].notes.size(), 4u);  // the key of the last, short lap too
}

// On a grid of 0.5 beats, 7.8 goes to 8, which is the loop end and not a place a note can start. A
// looping loop wraps it to 0; otherwise it takes the last grid line inside, 7.5. The played beat
// stays in raw, and the id of 0 is replaced by the next free one.
TEST(LooperCommit, AGridMovesNotesNearTheEndToTheTop) {
  for (const auto& [looping, beat] : {std::pair{true, 0.0}, std::pair{false, 7.5}}) {
    lp::State s(lp::Settings{});
    s.length = 8;
    s.looping = looping;
    s.quantize[0] = 0.5;
    s.add_layer({note(0, 7.8, 0.1)}, false, std::nullopt);
    ASSERT_EQ(s.layers.size(), 1u);
    EXPECT_EQ(s.layers[0].notes[0].beat, beat);
    EXPECT_EQ(s.layers[0].notes[0].raw, 7.8);
    EXPECT_EQ(s.layers[0].notes[0].id, 1);
    EXPECT_EQ(s.next_note, 2);
  }
}

// The last note ends at 6.2, so with bars of 4 beats the span reaches to 8. In a loop of 6 beats
// that bar line lies outside, and the span stops at 6.
TEST(LooperCommit, BackfilledSpansReachBarLinesInsideTheLoop) {
  for (const auto& [length, end] : {std::pair{16.0, 8.0}, std::pair{6.0, 6.0}}) {
    lp::State s(lp::Settings{});
    s.length = length;
    lf::Layer l;
    l.notes = {note(1, 1.5, 1), note(2, 5.2, 1)};
    s.layers.push_back(l);
    s.backfill_spans(4);
    EXPECT_EQ(s.layers[0].span, (lf::Span{0, end})) << length;
  }
}

// ---- Capture ----------------------------------------------------------------

TEST(LooperCapture, TheFirstKeyIsBeatZeroWithItsLateness) {
  Host host;
  const lp::Looper looper = make_looper();
  ASSERT_TRUE(host.run(looper, C::Record{}));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tick(host, looper));  // the playhead waits
  EXPECT_EQ(looper.state().use()->position, 0);
  host.now += 0.01;
  // The key was pressed 0.03 s before it arrives. That moment becomes beat 0, so the playhead is
  // already at 0.06 beats while the key itself starts at exactly 0.
  ASSERT_TRUE(host.run(looper, C::Capture{true, 60, 0.8, host.now - 0.03}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.pass->start.kind, Start::Running);
  EXPECT_NEAR(s->position, 0.06, 1e-12);
  EXPECT_EQ(s->inputs.find(60)->start, 0);
}

// A pitch must be a whole number from 0 to 127 and a velocity must not be NaN, or the key is
// ignored. A velocity that is merely too large is limited instead, so 1e300 is stored as 1.
TEST(LooperCapture, KeysTheLoopCouldNotStoreRecordNothing) {
  Host host;
  const lp::Looper looper = counted_in(host);
  ASSERT_TRUE(run_to(host, looper, 1));
  for (const auto& [midi, velocity] : {std::pair{60.5, 0.5}, std::pair{128.0, 0.5}, std::pair{-1.0, 0.5},
                                      std::pair{std::nan(""), 0.5}, std::pair{61.0, std::nan("")},
                                      std::pair{62.0, 1e300}}) {
    key(host, looper, true, midi, velocity);
  }
  ASSERT_TRUE(run_to(host, looper, 2));
  // A note joins pass_notes when its key is released, so 62 has to be let go before the check.
  key(host, looper, false, 62);
  const auto s = looper.state().use();
  ASSERT_EQ(s->pass_notes.size(), 1u);  // only 62, its velocity limited
  EXPECT_EQ(s->pass_notes[0].midi, 62);
  EXPECT_EQ(s->pass_notes[0].velocity, 1);
}

TEST(LooperCapture, APunchRangeKeepsWhatBeginsInsideIt) {
  lp::State s(lp::Settings{});
  s.length = 8;
  s.transport = lp::Transport::overdubbing(lp::Pass::make(6, lp::PassStart::running(), 4));
  s.punch = lf::Span{2, 4};
  s.record_note(note(0, 3.5, 1));
  s.record_note(note(0, 4, 1));
  s.record_note(note(0, 1.9, 1));
  ASSERT_EQ(s.pass_notes.size(), 1u);
  EXPECT_EQ(s.pass_notes[0].duration, 0.5);
}

TEST(LooperCapture, ALateKeyAfterTheCutGoesToThePreviousTake) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0, 0.5, 48)}));
  looper.state().use()->armed = 1;
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(host.run(looper, C::Record{}));
  ASSERT_TRUE(run_to(host, looper, 2));
  key(host, looper, true, 60);
  key(host, looper, false, 60);
  ASSERT_TRUE(run_to(host, looper, 7.95));
  // The time of beat 7.95 is kept here and sent only after the playhead has passed the cut at 8,
  // as a key that reaches the looper late.
  const double pressed = host.now;
  ASSERT_TRUE(run_to(host, looper, 8.2));  // the cut at 8 made the first take
  ASSERT_EQ(looper.state().use()->layers.size(), 2u);
  ASSERT_TRUE(host.run(looper, C::Capture{true, 64, 0.8, pressed}));
  ASSERT_TRUE(host.run(looper, C::Capture{false, 64, 0, host.now}));
  const auto s = looper.state().use();
  const auto& take = s->layers[1].notes;
  ASSERT_EQ(take.size(), 2u);
  EXPECT_NEAR(take[1].beat, 7.95, 1e-9);
  // The release comes after the cut, but the note belongs to the finished take and so ends with
  // it: 8 - 7.95 = 0.05. Nothing of it may pass into the lap now being recorded.
  EXPECT_NEAR(take[1].duration, 0.05, 1e-9);
  EXPECT_TRUE(s->pass_notes.empty());
}

TEST(LooperCapture, AnAudioTakeTooFarBehindItsLapFinishesThePass) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(host.run(looper, C::Record{}));
  {
    // The pass is changed by hand to look 513 laps old, which spares the test those laps. The next
    // tick must end the pass and stop the audio rather than store a layer.
    auto s = looper.state().use();
    s->kinds[2] = lf::TrackKind::Audio;
    lp::Pass& pass = *s->transport.pass;
    pass.audio_take = "4";
    pass.audio_track = 2;
    pass.audio_beat = 2;
    pass.lap = 513;  // the lap's audio would begin at 2 - 4104
  }
  ASSERT_TRUE(tick(host, looper));
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Playing);
  EXPECT_EQ(s->layers.size(), 1u);  // no audio layer the loader would refuse
  EXPECT_EQ(host.published.back().message, "Layer finished at the length limit.");
  EXPECT_EQ(host.logged<E::StopAudio>().size(), 1u);
}

// The clip's beat is the take's own start moved back by the laps played: 13 - 1 * 8 = 5. The span
// covers the whole window from 0 to 8. At lap 600 the same sum gives -4787, and no layer is added.
TEST(LooperCapture, AnAudioTakePlacesItsLapOnTheWindow) {
  lp::State s(lp::Settings{});
  s.length = 8;
  lp::Pass pass = lp::Pass::make(6, lp::PassStart::running(), 4);
  pass.audio_take = "12";
  pass.audio_beat = 13;
  pass.audio_track = 2;
  s.transport = lp::Transport::overdubbing(pass);
  ASSERT_TRUE(s.add_audio_layer(false, 8, 1));
  EXPECT_EQ(s.layers.back().audio, (lf::AudioClip{"12", 5}));
  EXPECT_EQ(s.layers.back().span, (lf::Span{0, 8}));
  EXPECT_EQ(s.layers.back().track, 2);
  // Far enough along the take would start before the earliest beat a loop holds.
  EXPECT_FALSE(s.add_audio_layer(false, 8, 600));
  // audio_out_of_reach reads the lap from the pass, so the limit can be noticed before any attempt
  // to add the layer.
  s.transport.pass->lap = 600;
  EXPECT_TRUE(s.audio_out_of_reach());
}

TEST(LooperCapture, The4096thNoteFinishesThePass) {
  Host host;
  const lp::Looper looper = counted_in(host);
  ASSERT_TRUE(run_to(host, looper, 1));
  {
    // The pass is filled directly to one note below its limit. Pressing the next key doesn't end
    // it, because a note is counted here when it is released; the release makes 4096 and finishes
    // the pass.
    auto s = looper.state().use();
    for (int i = 0; i < 4095; ++i) s->pass_notes.push_back(note(0, 0.5, 0.1, 40 + i % 40));
  }
  key(host, looper, true, 60);
  EXPECT_EQ(looper.state().use()->transport.tag, Tag::Recording);
  key(host, looper, false, 60);
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Playing);
  EXPECT_EQ(host.published.back().message, "Layer finished at the note limit.");
  ASSERT_EQ(s->layers.size(), 1u);
  EXPECT_EQ(s->layers[0].notes.size(), 4096u);
}

TEST(LooperCapture, NoKeyOpensOnceTheLoopHoldsItsLastNote) {
  Host host;
  lf::LoopData big = loop_of(16, {});
  // Beats repeat every 64 notes and go up to 15.75, so with a duration of 0.2 each note ends
  // inside the 16-beat loop, and the ids are all different.
  for (int i = 0; i < 65535; ++i) big.layers[0].notes.push_back(note(i + 1, (i % 64) * 0.25, 0.2, 30 + i % 60));
  const lp::Looper looper = loaded(host, big);
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(host.run(looper, C::Record{}));
  ASSERT_TRUE(run_to(host, looper, 1));
  // Unlike the limit for a pass, the one for the whole loop counts a key that is still held. 60
  // takes the last place, 61 gets none, and the pass finishes with 60 stored, which brings the
  // total to exactly 65536.
  key(host, looper, true, 60);  // the 65536th
  key(host, looper, true, 61);
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Playing);
  EXPECT_EQ(host.published.back().message, "Layer finished at the note limit.");
  std::size_t total = 0;
  for (const auto& l : s->layers) total += l.notes.size();
  EXPECT_EQ(total, 65536u);
}

}  // namespace
