// Transport and playback against the scripted host at 120 bpm: what play,
// the ticks, stop and dispose send, with their host times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>

#include "core/tests/looper/host.h"
#include "core/tests/support.h"

namespace {

using namespace looper_test;
using E = lp::Effect;
using Tag = lp::Transport::Tag;

// Plays loops against the host clock and checks the times of the notes and clicks sent. At 120 bpm
// a beat lasts 0.5 seconds, and expected times are counted from play_time plus an output lead of
// 0.012 seconds. Play plans the first notes, then each tick moves the position and plans up to a
// horizon ahead of it, so effects are logged before the playhead reaches them. The later cases
// check that stopping or disposing ends the timer and the sounding notes, even when the clock
// fails.
constexpr double play_time = 100.0;

// Loading leaves the log empty, so it begins with what Play sent. Failure is thrown because
// gtest's ASSERT macros cannot be used in a function that returns a value.
lp::Looper playing(Host& host, const lf::LoopData& loop, lp::Settings settings = {}) {
  lp::Looper looper = loaded(host, loop, settings);
  if (!host.run(looper, lp::Command::Play{})) throw std::runtime_error("play failed");
  return looper;
}

TEST(LooperPlayback, TheFirstNoteStartsOneOutputLeadAfterPlay) {
  Host host;
  const lp::Looper looper = playing(host, loop_of(4, {note(1, 0)}));
  const auto ons = host.logged<E::NoteOn>();
  ASSERT_EQ(ons.size(), 1u);
  ASSERT_TRUE(ons[0].when);
  EXPECT_DOUBLE_EQ(*ons[0].when, play_time + 0.012);
  // The lead of 0.012 seconds is 0.024 beats at two beats a second, so the playhead starts that
  // far before beat 0.
  EXPECT_DOUBLE_EQ(looper.state().use()->position, -0.024);
  EXPECT_TRUE(host.logged<E::Cancel>().empty());  // nothing lay ahead to take back
}

TEST(LooperPlayback, EachTickMovesAndPlansAhead) {
  Host host;
  const lp::Looper looper = playing(host, loop_of(4, {note(1, 0)}));
  double last = looper.state().use()->position;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(tick(host, looper));
    auto s = looper.state().use();
    // A default tick moves 0.05 beats, which is 0.025 seconds. The horizon stays 0.2 beats, or 0.1
    // seconds, ahead.
    EXPECT_NEAR(s->position - last, 0.05, 1e-12);
    EXPECT_NEAR(s->schedule.horizon - s->position, 0.2, 1e-12);
    last = s->position;
  }
}

TEST(LooperPlayback, TheNextPassIsPlannedWhenTheHorizonCrossesTheLoopEnd) {
  Host host;
  const lp::Looper looper = playing(host, loop_of(4, {note(1, 0)}));
  host.log.clear();
  std::vector<E::NoteOn> ons;
  // The log was cleared after Play, so the first note-on to appear belongs to the second pass.
  while (ons.empty()) {
    ASSERT_TRUE(tick(host, looper));
    ons = host.logged<E::NoteOn>();
  }
  const auto s = looper.state().use();
  EXPECT_GE(s->schedule.horizon, 4.0);
  // Beat 4 falls two seconds after the first note, at 102.012. The note-on is sent while the
  // playhead is still short of the loop end.
  EXPECT_NEAR(*ons[0].when, play_time + 0.012 + 4 * 0.5, 1e-9);
}

TEST(LooperPlayback, OverlappingInstancesSoundAsOneNote) {
  // The notes cover beats 0 to 2 and 1 to 3 on the same key. The key stays down from 0 to 3, with
  // neither a new start at 1 nor an end at 2.
  lf::LoopData loop = loop_of(4, {note(1, 0, 2, 60)});
  lf::Layer second;
  second.notes = {note(2, 1, 2, 60)};
  loop.layers.push_back(second);
  Host host;
  const lp::Looper looper = playing(host, loop);
  while (looper.state().use()->position < 3.5) ASSERT_TRUE(tick(host, looper));
  // Ticking ended just past 3.5, with the horizon near 3.7, so the next pass has not added a
  // second note-on yet.
  const auto ons = host.logged<E::NoteOn>();
  const auto offs = host.logged<E::NoteOff>();
  ASSERT_EQ(ons.size(), 1u);
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_NEAR(*offs[0].when, play_time + 0.012 + 3 * 0.5, 1e-9);  // the last end
}

TEST(LooperPlayback, ALinearLoopStopsAtExactlyItsEnd) {
  lp::Settings linear;
  linear.looping = false;
  Host host;
  const lp::Looper looper = playing(host, loop_of(16, {note(1, 0)}), linear);
  // From -0.024, 16 beats take 321 ticks of 0.05. The cap of 400 leaves room for that and keeps a
  // loop that never stops from hanging the test.
  for (int i = 0; i < 400 && looper.state().use()->transport.tag == Tag::Playing; ++i) ASSERT_TRUE(tick(host, looper));
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Paused);
  // The last tick would reach 16.026, so exact equality shows that the position is set to the end.
  EXPECT_EQ(s->position, 16.0);
  EXPECT_FALSE(s->timer);
  // The empty message tells a normal end from a pause after an interruption.
  EXPECT_EQ(host.published.back().message, "");
}

TEST(LooperPlayback, AGapLongerThanHalfASecondPausesTheLoop) {
  Host host;
  const lp::Looper looper = playing(host, loop_of(4, {note(1, 0)}));
  // A gap of exactly half a second is still played through. Only a longer one pauses.
  ASSERT_TRUE(tick(host, looper, 0.5));
  EXPECT_EQ(looper.state().use()->transport.tag, Tag::Playing);
  ASSERT_TRUE(tick(host, looper, 0.6));
  EXPECT_EQ(looper.state().use()->transport.tag, Tag::Paused);
  EXPECT_EQ(host.published.back().message, "Loop paused after an interruption.");
  EXPECT_FALSE(looper.state().use()->timer);
}

// An overdub pass counting in 4 beats towards beat 8, as the recording
// commands will set it up.
lp::Task<lp::Result<lp::Response>> count_in_pass(lp::Worker w) {
  w.state.use()->enter(lp::Transport::overdubbing(lp::Pass::make(6, lp::PassStart::running(), 4)));
  VORN_CO_CHECK(co_await w.start_timer());
  // The pass starts at beat 8 with 4 beats of count-in, so the playhead begins around beat 4.
  VORN_CO_CHECK(co_await w.restart(8, 4));
  const std::string none;
  VORN_CO_CHECK(co_await w.publish(none));
  co_return lp::Response::Done{};
}

TEST(LooperPlayback, ACountInClicksItsBeatsThenTheBars) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  ASSERT_TRUE(host.run(looper.begin_step(count_in_pass)));
  const lp::Publication counting = host.published.back();
  EXPECT_EQ(counting.phase, lp::Phase::CountIn);
  EXPECT_TRUE(counting.count_in);
  EXPECT_EQ(counting.count_beats, 4.0);
  while (looper.state().use()->position < 17.5) ASSERT_TRUE(tick(host, looper));
  const auto clicks = host.logged<E::Click>();
  // Beats 4 to 15 give 12 clicks, and the thirteenth is beat 0 of the next round. The position
  // runs on past 16 while the beats of the clicks wrap.
  ASSERT_GE(clicks.size(), 13u);
  std::vector<double> beats, accents;
  for (const auto& c : clicks) {
    beats.push_back(c.beat);
    if (c.accent) accents.push_back(c.beat);
    // After the wrap, beats 0 and 1 are below 8 again but are not count-in clicks, so the position
    // in the list has to be tested as well.
    EXPECT_EQ(c.count, c.beat < 8 && beats.size() <= 4) << c.beat;
  }
  EXPECT_EQ(std::vector<double>(beats.begin(), beats.begin() + 6), (std::vector<double>{4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(std::vector<double>(accents.begin(), accents.begin() + 4), (std::vector<double>{4, 8, 12, 0}));
  EXPECT_EQ(host.published.back().phase, lp::Phase::Overdubbing);
  EXPECT_FALSE(host.published.back().count_beats);
}

TEST(LooperPlayback, StopDuringACountInLeavesThePlayheadAtThePassStart) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  ASSERT_TRUE(host.run(looper.begin_step(count_in_pass)));
  ASSERT_TRUE(tick(host, looper));
  ASSERT_TRUE(host.run(looper, lp::Command::Stop{}));
  const auto s = looper.state().use();
  // One tick in, the playhead was still close to beat 4. Stop moves it forward to 8, not back to
  // where the count began.
  EXPECT_EQ(s->position, 8);
  EXPECT_EQ(s->transport.tag, Tag::Paused);
  EXPECT_FALSE(s->timer);
}

TEST(LooperPlayback, TheLoggedNotesReadBackAsAMidiFileOnTheBeat) {
  Host host;
  // The last note runs from beat 3 to 5, across the loop end, so its note-off falls in the
  // following pass.
  const lp::Looper looper = playing(host, loop_of(4, {note(1, 0, 0.5, 60), note(2, 1.5, 1, 64), note(3, 3, 2, 67)}));
  while (looper.state().use()->position < 12) ASSERT_TRUE(tick(host, looper));
  // Stop ends whatever still sounds. The script rejects a file with notes left hanging.
  ASSERT_TRUE(host.run(looper, lp::Command::Stop{}));
  vorn_core_test::TempFolder dir;
  const auto path = dir.path / "loop.mid";
  // The unnamed stream is destroyed at the end of the statement, so the file is flushed and closed
  // before Python opens it.
  std::ofstream(path, std::ios::binary) << midi_file(host, play_time);
  const auto script = dir.path / "check.py";
  // Each onset must lie a whole number of loops from beat 0, 1.5 or 3. An onset at 2.762 gives
  // (2.762 - 0.012) / 0.5 = 5.5, which is 1.5 plus one loop of 4. Three notes over three passes
  // make at least 9 onsets, and planning ahead may add one from the fourth.
  std::ofstream(script) << R"(import sys, mido
mid = mido.MidiFile(sys.argv[1])
t, held, onsets = 0.0, {}, []
for m in mid:
    t += m.time
    if m.type == 'note_on' and m.velocity > 0:
        assert m.note not in held, 'a note started twice'
        held[m.note] = t
        onsets.append(t)
    elif m.type in ('note_off', 'note_on'):
        assert m.note in held, 'a note ended that never started'
        del held[m.note]
assert not held, 'notes left hanging: %r' % held
beats = [0, 1.5, 3]
for o in onsets:
    b = (o - 0.012) / 0.5
    assert any(abs((b - k) / 4 - round((b - k) / 4)) * 2.0 < 1e-6 for k in beats), o
assert len(onsets) >= 9, len(onsets)
print(len(onsets))
)";
  // Needs Python at this path with the mido module installed, otherwise the status is not 0.
  const auto [status, output] = run_command("/usr/bin/python3 " + script.string() + " " + path.string());
  EXPECT_EQ(status, 0) << output;
}

TEST(LooperPlayback, StopWithAFailingCommitStillSilencesAndKeepsThePass) {
  Host host;
  const lp::Looper looper = make_looper();
  {
    auto s = looper.state().use();
    s->enter(lp::Transport::recording(lp::Pass::make(6, lp::PassStart::running(), 4)));
    s->inputs.set(60, lp::Input{0, 0.5});
    s->timer = 5;
    s->schedule.held.use()->set(60, lp::HeldKey{1, true});
  }
  // Only the first clock reading fails, the one the commit needs. The second, for silencing,
  // works.
  host.fail_next<E::Now>();
  auto r = host.run(looper, lp::Command::Stop{}, 101.0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), lp::HostError::host(1));
  // The failed commit comes first, yet the timer is still cancelled and the held note ended before
  // the error is returned.
  const std::vector<std::size_t> expected{effect_index<E::Now>(), effect_index<E::CancelTimer>(),
                                          effect_index<E::Now>(), effect_index<E::NoteOff>()};
  EXPECT_EQ(host.kinds(), expected);
  // Staying in Recording keeps the pass, so the Stop below can commit it as a layer.
  EXPECT_EQ(looper.state().use()->transport.tag, Tag::Recording);
  EXPECT_FALSE(looper.state().use()->timer);
  EXPECT_TRUE(looper.state().use()->schedule.held.use()->empty());
  EXPECT_TRUE(host.run(looper, lp::Command::Stop{}));  // the next Stop retries, keeps the held key and stops
  EXPECT_EQ(looper.state().use()->transport.tag, Tag::Paused);
  EXPECT_EQ(looper.state().use()->layers.size(), 1u);
}

TEST(LooperPlayback, DisposeWhilePlayingCancelsThenSilences) {
  Host host;
  const lp::Looper looper = playing(host, loop_of(4, {note(1, 0, 1, 60), note(2, 0, 1, 64)}));
  host.log.clear();
  ASSERT_TRUE(host.run(looper, lp::Command::Dispose{}));
  // The timer goes first, so no further tick can plan notes. Then what was scheduled ahead is
  // cancelled, and each of the two sounding notes gets its own end.
  const std::vector<std::size_t> expected{effect_index<E::CancelTimer>(), effect_index<E::Now>(),
                                          effect_index<E::Cancel>(), effect_index<E::NoteOff>(),
                                          effect_index<E::NoteOff>()};
  EXPECT_EQ(host.kinds(), expected);
  const auto s = looper.state().use();
  EXPECT_TRUE(s->schedule.sounding.empty());
  EXPECT_TRUE(s->schedule.held.use()->empty());
}

TEST(LooperPlayback, DisposeWithoutAClockStillSilencesAndFailsAtTheEnd) {
  Host host;
  const lp::Looper looper = playing(host, loop_of(4, {note(1, 0)}));
  host.log.clear();
  host.fail_next<E::Now>();
  // The failed clock reading does not cut the disposal short. The note is still ended, and the
  // error is only the final result.
  auto r = host.run(looper, lp::Command::Dispose{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), lp::HostError::host(1));
  EXPECT_EQ(host.logged<E::NoteOff>().size(), 1u);
}

}  // namespace
