// The drum part in the loop with the real drum machine: pad hits recorded
// into the playing pattern, the queued pattern switch, hits sent once, and
// strip changes without undo steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "core/src/drum_machine/kit.h"
#include "core/src/looper/drum_adapter.h"
#include "core/tests/looper/host.h"

namespace {

using namespace looper_test;

namespace dm = vorn_core::drum_machine;
using C = lp::Command;
using E = lp::Effect;
using Tag = lp::Transport::Tag;


// Both patterns strike lane 0 on step 0. On step 8 pattern 0 strikes lane 2 and pattern 1 strikes
// lane 3, so a test can tell from the lane which pattern is playing. A step is a quarter beat: 32
// steps last 8 beats, and step 8 falls on beat 2.
dm::DrumMachine kit(std::uint8_t steps = 32) {
  dm::DrumMachine d;
  for (const std::uint16_t slot : {std::uint16_t{0}, std::uint16_t{1}}) {
    auto p = dm::Pattern::make(slot);
    p.length = steps;
    p.lanes[0].steps.push_back(step_at(0));
    p.lanes[slot == 0 ? 2 : 3].steps.push_back(step_at(8));
    d.store(p);
  }
  return d;
}

// Without layers the loop consists of drums alone, which changes how a pattern switch treats its
// length.
lf::LoopData with_drums(double length, bool layers) {
  lf::LoopData l = loop_of(length, {note(1, 0, 0.5)});
  if (!layers) l.layers.clear();
  l.version = 4;
  l.drums = kit();
  return l;
}

// Runs one drum edit at the host's current time and returns the number it answered. A failed
// command throws, so an empty result means that the edit itself had nothing to report.
std::optional<double> drum(Host& host, const lp::Looper& looper, dm::DrumEdit::Command edit,
                           std::optional<std::uint64_t> gesture = std::nullopt) {
  auto r = host.run(looper, C::Drum{dm::DrumEdit{std::move(edit)}, gesture}, host.now);
  if (!r) throw std::runtime_error("the drum command failed");
  return std::get<lp::Response::MaybeNumber>(r->kind).value;
}

TEST(LooperDrums, OnlyTheTwelvePadsRecord) {
  Host host;
  const lp::Looper looper = loaded(host, with_drums(8, true));
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(run_to(host, looper, 1.5));
  // Note 40 has no pad and gives no step. Note 42 belongs to lane 4, and beat 1.5 in quarter-beat
  // steps is step 6.
  EXPECT_FALSE(drum(host, looper, dm::DrumEdit::RecordHit{40, 0.9}));
  const auto step = drum(host, looper, dm::DrumEdit::RecordHit{42, 0.9});
  ASSERT_TRUE(step);
  EXPECT_EQ(*step, 6);
  const auto s = looper.state().use();
  EXPECT_TRUE(s->drums->patterns[0].lanes[4].step(6));
  // The hit is also kept with its lane and beat, apart from the pattern, to be matched when the
  // playing pattern reaches it.
  ASSERT_EQ(s->recorded_hits.size(), 1u);
  EXPECT_EQ(s->recorded_hits[0].lane, 4);
  EXPECT_NEAR(s->recorded_hits[0].beat, 1.5, 1e-9);
  EXPECT_EQ(s->undo.back().label, "drums");
}

TEST(LooperDrums, APadHitWhilePausedIsNotRecorded) {
  Host host;
  const lp::Looper looper = loaded(host, with_drums(8, true));
  // Play was not run, so the hit has no step to land on and leaves no undo step either.
  EXPECT_FALSE(drum(host, looper, dm::DrumEdit::RecordHit{36, 0.9}));
  EXPECT_TRUE(looper.state().use()->undo.empty());
}

TEST(LooperDrums, ARecordedHitIsHeardOnce) {
  Host host;
  const lp::Looper looper = loaded(host, with_drums(8, true));
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(run_to(host, looper, 1.0));
  ASSERT_TRUE(drum(host, looper, dm::DrumEdit::RecordHit{42, 0.9}));  // lands on 1.0, already behind the horizon
  ASSERT_TRUE(run_to(host, looper, 7.5));
  // The loop is 8 beats long, so this run enters the second pass, where the recorded step sounds
  // at 8 + 1 = 9.
  ASSERT_TRUE(run_to(host, looper, 9.5));
  const auto hits = host.drum_hits();
  const auto on_lane = [&](std::size_t voice) {
    std::vector<double> beats;
    for (const auto& h : hits)
      if (h.voice == voice) beats.push_back(h.beat);
    return beats;
  };
  EXPECT_EQ(on_lane(4), std::vector<double>{9.0});  // next pass only
  EXPECT_EQ(on_lane(0).size(), 2u);                 // beats 0 and 8
}

TEST(LooperDrums, ASelectWaitsForTheNextBarOrLoopBoundary) {
  struct Case {
    bool layers;
    double length;
    double at;
    double switch_at;
  };
  // From 5.3 the next bar line and the loop boundary are both 8. A select made at 4.0, itself a
  // bar line, waits for 8 as well instead of switching at once.
  for (const Case& c : {Case{true, 8, 5.3, 8}, Case{false, 8, 5.3, 8}, Case{true, 8, 4.0, 8}}) {
    Host host;
    const lp::Looper looper = loaded(host, with_drums(c.length, c.layers));
    ASSERT_TRUE(host.run(looper, C::Play{}));
    ASSERT_TRUE(run_to(host, looper, c.at));
    ASSERT_TRUE(drum(host, looper, dm::DrumEdit::Select{1}));
    const auto s = looper.state().use();
    EXPECT_EQ(s->drum_switch.kind, lp::DrumSwitch::Kind::Queued) << c.at;
    EXPECT_NEAR(s->drum_switch.at, c.switch_at, 1e-9) << c.at;
    // A loop without layers has its length fitted to the pattern, so the queued switch remembers
    // to refit it.
    EXPECT_EQ(s->drum_switch.refit, !c.layers);
  }
}

TEST(LooperDrums, ASelectDuringAFirstPassSwitchesOnTheNextBarLine) {
  Host host;
  const lp::Looper looper = make_looper();
  // The drums are put straight into an empty looper, so Record begins a first pass instead of an
  // overdub. From 5.3 the next bar line is 8.
  looper.state().use()->drums = kit();
  ASSERT_TRUE(host.run(looper, C::Record{}));  // over the drums, running at once
  ASSERT_TRUE(run_to(host, looper, 5.3));
  ASSERT_TRUE(drum(host, looper, dm::DrumEdit::Select{1}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->drum_switch.kind, lp::DrumSwitch::Kind::Queued);
  EXPECT_NEAR(s->drum_switch.at, 8, 1e-9);
}

TEST(LooperDrums, TheSwitchHappensAtItsBeat) {
  Host host;
  const lp::Looper looper = loaded(host, with_drums(8, true));
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(run_to(host, looper, 5.3));
  ASSERT_TRUE(drum(host, looper, dm::DrumEdit::Select{1}));
  // Clearing the log drops pattern 0's own strike on beat 2, so what remains was sent after the
  // select.
  host.log.clear();
  ASSERT_TRUE(run_to(host, looper, 10.5));
  std::vector<std::pair<double, std::size_t>> snare;
  for (const auto& h : host.drum_hits())
    if (h.voice == 2 || h.voice == 3) snare.emplace_back(h.beat, h.voice);
  ASSERT_EQ(snare.size(), 1u);
  // Step 8 of the new pattern lies two beats after the switch, at 8 + 2 = 10. Had pattern 0 kept
  // playing, lane 2 would have sounded there.
  EXPECT_EQ(snare[0], (std::pair<double, std::size_t>{10.0, 3}));  // pattern 1 from 8
  EXPECT_EQ(looper.state().use()->drum_switch.kind, lp::DrumSwitch::Kind::Switched);
  EXPECT_EQ(host.published.back().drums->pattern, 1);
}

TEST(LooperDrums, ASwitchInADrumsOnlyLoopRefitsItsLength) {
  lf::LoopData l = with_drums(8, false);
  auto longer = dm::Pattern::make(1);
  // 64 steps last 16 beats, twice the length of pattern 0, so the refit shows in the loop's
  // length.
  longer.length = 64;
  longer.lanes[3].steps = {step_at(40)};
  l.drums->store(longer);
  Host host;
  const lp::Looper looper = loaded(host, l);
  ASSERT_EQ(looper.state().use()->length, 8);
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(run_to(host, looper, 5.3));
  ASSERT_TRUE(drum(host, looper, dm::DrumEdit::Select{1}));
  EXPECT_EQ(looper.state().use()->length, 8);  // the old pattern plays out
  ASSERT_TRUE(run_to(host, looper, 8.2));
  const auto s = looper.state().use();
  // A switch that refits the loop ends as Idle, whereas one in a loop with layers stays Switched.
  EXPECT_EQ(s->drum_switch.kind, lp::DrumSwitch::Kind::Idle);
  EXPECT_EQ(s->length, 16);
}

TEST(LooperDrums, SwitchTransitions) {
  lp::DrumSwitch sw;
  // The arguments are the refit flag, the pattern selected so far, the newly selected one and the
  // beat of the switch.
  sw.queue(false, 0, 1, 8);
  EXPECT_EQ(sw.kind, lp::DrumSwitch::Kind::Queued);
  sw.queue(false, 1, 0, 8);  // back to the pattern still playing
  EXPECT_EQ(sw.kind, lp::DrumSwitch::Kind::Idle);
  sw.queue(true, 0, 1, 8);
  // For a refitting switch, step answers true on the tick that reaches the beat and false before
  // it; 8 itself counts as reached.
  EXPECT_FALSE(sw.step(lp::DrumSwitch::Event::Tick, 7.9));
  EXPECT_TRUE(sw.step(lp::DrumSwitch::Event::Tick, 8));
  EXPECT_EQ(sw.kind, lp::DrumSwitch::Kind::Idle);
  sw.queue(false, 0, 1, 8);
  sw.step(lp::DrumSwitch::Event::Tick, 8);
  EXPECT_EQ(sw.kind, lp::DrumSwitch::Kind::Switched);
  sw.queue(false, 1, 2, 16);
  EXPECT_EQ(sw.kind, lp::DrumSwitch::Kind::QueuedAfterSwitch);
  // A shift moves both beats of the state: the queued one from 16 to 12, and the origin of the
  // playing pattern from 8 to 4.
  sw.step(lp::DrumSwitch::Event::Shift, -4);
  EXPECT_EQ(sw.at, 12);
  EXPECT_EQ(sw.origin, 4);
  // Selecting the playing pattern again cancels just the second switch. The first has already
  // happened, so the state goes back to Switched, not Idle.
  sw.queue(false, 2, 1, 12);
  EXPECT_EQ(sw.kind, lp::DrumSwitch::Kind::Switched);
}

dm::Hit sample_hit() {
  dm::Hit h;
  h.lane = 3;
  h.note = 39;
  h.slot = 0;
  h.step = 4;
  return h;
}

// The second call is the same hit half a microsecond later and has to be dropped. The third
// differs in its repeat and comes four seconds later, so it is sent.
lp::Task<lp::Result<lp::Response>> same_hit_thrice(lp::Worker w) {
  const dm::Hit h = sample_hit();
  VORN_CO_CHECK(co_await w.hit(h, 1, 100.5));
  VORN_CO_CHECK(co_await w.hit(h, 1, 100.5000005));
  dm::Hit later = h;
  later.repeat = 1;
  VORN_CO_CHECK(co_await w.hit(later, 9, 104.5));
  co_return lp::Response::Done{};
}

TEST(LooperDrums, AHitRepeatedWithinAMicrosecondIsSentOnce) {
  Host host;
  const lp::Looper looper = loaded(host, with_drums(8, true));
  ASSERT_TRUE(host.run(looper.begin_step(same_hit_thrice)));
  const auto hits = host.drum_hits();
  ASSERT_EQ(hits.size(), 2u);
  // The pad number is the hit's note and the voice is its lane.
  EXPECT_EQ(hits[0].pad, 39);
  EXPECT_EQ(hits[0].voice, 3u);
  EXPECT_EQ(hits[1].beat, 9);
}

TEST(LooperDrums, AMutedStripSilencesHitsUnlessTheMixerDoes) {
  for (const bool live : {false, true}) {
    Host host;
    lp::Looper looper = make_looper();
    // With a live mixer the strip's mute no longer holds back hits in the looper, so both distinct
    // hits still go out.
    if (live) looper = lp::Looper::with_live_mixer(looper);
    ASSERT_TRUE(host.run(looper, C::Load{lp::Document(with_drums(8, true)), {}}));
    looper.state().use()->drums->strip.mute = true;
    host.log.clear();
    ASSERT_TRUE(host.run(looper.begin_step(same_hit_thrice)));
    EXPECT_EQ(host.drum_hits().size(), live ? 2u : 0u);
  }
}

TEST(LooperDrums, AStripChangeOfMuteOrSoloFilesNoStep) {
  Host host;
  const lp::Looper looper = loaded(host, with_drums(8, true));
  // The third field is the mute. It changes the strip without an undo step, while the first field,
  // set to -6 below, files one.
  EXPECT_TRUE(drum(host, looper, dm::DrumEdit::SetStrip{{std::nullopt, std::nullopt, true, std::nullopt}}));
  EXPECT_TRUE(looper.state().use()->drums->strip.mute);
  EXPECT_TRUE(looper.state().use()->undo.empty());
  EXPECT_TRUE(drum(host, looper, dm::DrumEdit::SetStrip{{-6.0, std::nullopt, std::nullopt, std::nullopt}}));
  EXPECT_EQ(looper.state().use()->undo.size(), 1u);
}

TEST(LooperDrums, OneGestureMakesOneUndoStep) {
  Host host;
  const lp::Looper looper = loaded(host, with_drums(8, true));
  // Both edits carry gesture 7 and share one undo step, though they touch different steps. Gesture
  // 8 starts a new one.
  drum(host, looper, dm::DrumEdit::Toggle{0, 5, 3}, 7);
  drum(host, looper, dm::DrumEdit::Toggle{0, 5, 4}, 7);
  EXPECT_EQ(looper.state().use()->undo.size(), 1u);
  drum(host, looper, dm::DrumEdit::Toggle{0, 5, 5}, 8);
  EXPECT_EQ(looper.state().use()->undo.size(), 2u);
}

TEST(LooperDrums, AFillChangeOnlyPublishesWhenItChanges) {
  Host host;
  const lp::Looper looper = loaded(host, with_drums(8, true));
  // The fill is already off, so this changes nothing and publishes nothing.
  ASSERT_TRUE(host.run(looper, C::DrumFill{false}));
  EXPECT_TRUE(host.published.empty());
  ASSERT_TRUE(host.run(looper, C::DrumFill{true}));
  ASSERT_EQ(host.published.size(), 1u);
  EXPECT_TRUE(host.published.back().drums->fill);
}

TEST(LooperDrums, TheAdapterMapsTheDrumTime) {
  lp::DrumPlayback p;
  p.looping = true;
  p.start = 4;
  p.end = 12;
  p.pass = 3;
  // This switch kind turns into a pending switch that keeps what the drum machine needs to play
  // the old pattern up to beat 8: its number and the beat it started from.
  p.switch_kind = 1;
  p.old_origin = 2;
  p.switch_at = 8;
  p.old_pattern = 5;
  p.bar = 3;
  const dm::Playback out = lp::drum_adapter::playback(p);
  ASSERT_TRUE(out.cycle);
  EXPECT_EQ(out.cycle->start, 4);
  EXPECT_EQ(out.cycle->end, 12);
  EXPECT_EQ(out.passes, 3u);
  EXPECT_FALSE(out.restart);
  ASSERT_TRUE(out.pending);
  EXPECT_EQ(out.pending->previous, 5);
  EXPECT_EQ(out.pending->at, 8);
  EXPECT_EQ(out.pending->since, 2.0);
  EXPECT_EQ(out.bar, 3);
  // Three answers stay apart: no value when nothing changed, -1 for a change without a step, and
  // the step number otherwise.
  EXPECT_EQ(lp::drum_adapter::report(std::nullopt), std::nullopt);
  EXPECT_EQ(lp::drum_adapter::report(dm::Changed{}), -1.0);
  EXPECT_EQ(lp::drum_adapter::report(dm::Changed{9}), 9.0);
}

// Three lanes struck four times each on beat 0: twelve hits in the window.
lf::LoopData ratchets() {
  lf::LoopData l = with_drums(8, true);
  dm::Pattern p = dm::Pattern::make(0);
  p.length = 32;
  for (const std::size_t lane : {0u, 1u, 2u}) {
    dm::Step st = step_at(0);
    // Four strikes share a quarter-beat step, so they fall on 0, 0.0625, 0.125 and 0.1875.
    st.ratchet = 4;
    p.lanes[lane].steps.push_back(st);
  }
  l.drums->store(p);
  return l;
}

lp::Task<lp::Result<lp::Response>> consume_window(lp::Worker w) {
  // The window starts just below 0 so that the strikes on beat 0 lie inside it, and ends at 0.3,
  // before the next step in use. The last argument is the clock time in seconds.
  VORN_CO_CHECK(co_await w.consume_drums(-0.01, 0.3, 100));
  co_return lp::Response::Done{};
}

lp::Task<lp::Result<lp::Response>> ask_tempo(lp::Worker w) {
  VORN_CO_CHECK(co_await w.tempo());
  co_return lp::Response::Done{};
}

TEST(LooperDrums, AWindowsHitsGoOutInOneRequest) {
  Host host;
  const lp::Looper looper = loaded(host, ratchets());
  ASSERT_TRUE(host.run(looper.begin_step(consume_window)));
  const auto requests = host.logged<E::DrumHits>();
  ASSERT_EQ(requests.size(), 1u);
  const auto& every = requests[0].hits;
  ASSERT_EQ(every.size(), 12u);
  for (std::size_t i = 1; i < every.size(); ++i) EXPECT_LE(every[i - 1].when, every[i].when);
  // The three lanes share each strike time and go out in lane order, so index 1 is lane 1 and
  // index 3 begins the second strike.
  EXPECT_EQ(every[1].voice, 1u);
  // A beat lasts half a second here, so a strike 0.0625 beats after beat 0 is due 0.03125 seconds
  // after it.
  EXPECT_DOUBLE_EQ(every[3].when, 100 + 0.0625 * 0.5);
}

lp::Task<lp::Result<lp::Response>> consume_long_window(lp::Worker w) {
  VORN_CO_CHECK(co_await w.consume_drums(-0.01, 1000.3, 100));
  co_return lp::Response::Done{};
}

lp::Task<lp::Result<lp::Response>> consume_its_last_beats(lp::Worker w) {
  // The same end and the same clock time as the long window, but starting 64 beats before that
  // end.
  VORN_CO_CHECK(co_await w.consume_drums(1000.3 - 64, 1000.3, 100));
  co_return lp::Response::Done{};
}

// A window after a stalled clock or at a wild tempo plans only its last 64
// beats: bounded work, and the same hits as that stretch alone.
TEST(LooperDrums, AFarTooLongWindowPlansOnlyItsLastBeats) {
  // Each looper has a host of its own, so the hits one has sent cannot hold back those of the
  // other.
  Host long_host, short_host;
  const lp::Looper a = loaded(long_host, ratchets());
  const lp::Looper b = loaded(short_host, ratchets());
  ASSERT_TRUE(long_host.run(a.begin_step(consume_long_window)));
  ASSERT_TRUE(short_host.run(b.begin_step(consume_its_last_beats)));
  const auto got = long_host.drum_hits(), want = short_host.drum_hits();
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].beat, want[i].beat) << i;
    EXPECT_EQ(got[i].when, want[i].when) << i;
    EXPECT_GT(got[i].beat, 1000.3 - 64) << i;
  }
}

// The host plays a request's hits in order and stops at the first that
// fails: that hit and those before it count as sent, and the same window
// run again sends exactly the hits after it.
TEST(LooperDrums, AFailedRequestEndsTheStepAndSendsTheHitsAfterTheFailingOneAgain) {
  // The first, a middle and the last of the twelve hits fail in turn.
  for (const std::uint32_t failing : {0u, 5u, 11u}) {
    Host host;
    const lp::Looper looper = loaded(host, ratchets());
    host.hits_before = failing;
    host.fail_next<E::DrumHits>();
    const auto failed = host.run(looper.begin_step(consume_window));
    ASSERT_FALSE(failed) << failing;
    // The error carries the index of the failing hit, from which the looper knows which hits to
    // send again.
    EXPECT_EQ(failed.error(), lp::HostError::host(1, failing));
    const auto first = host.drum_hits();
    // The log holds the request as it was made, so all twelve hits are in it despite the failure.
    ASSERT_EQ(first.size(), 12u);
    host.log.clear();
    ASSERT_TRUE(host.run(looper.begin_step(consume_window)));
    const auto again = host.drum_hits();
    // The failing hit is not repeated: after a failure at index 5 the hits 6 to 11 remain, which
    // is 11 - 5 = 6, and after one at index 11 none do.
    ASSERT_EQ(again.size(), 11u - failing) << failing;
    for (std::size_t i = 0; i < again.size(); ++i) {
      EXPECT_EQ(again[i].when, first[failing + 1 + i].when) << failing << " " << i;
      EXPECT_EQ(again[i].voice, first[failing + 1 + i].voice) << failing << " " << i;
      EXPECT_EQ(again[i].beat, first[failing + 1 + i].beat) << failing << " " << i;
    }
    host.log.clear();
    // By now all twelve hits count as sent, so a third run makes no request at all.
    ASSERT_TRUE(host.run(looper.begin_step(consume_window)));
    EXPECT_TRUE(host.logged<E::DrumHits>().empty()) << failing;
  }
}

TEST(LooperDrums, AFailureThatNamesNoHitLeavesEveryHitSent) {
  Host host;
  const lp::Looper looper = loaded(host, ratchets());
  // This error has no hit index, so nothing marks a point from which to send again, and the whole
  // request counts as sent.
  host.answer_with<E::DrumHits>(std::unexpected(lp::HostError::invalid_reply()));
  ASSERT_FALSE(host.run(looper.begin_step(consume_window)));
  host.table = {};
  host.log.clear();
  ASSERT_TRUE(host.run(looper.begin_step(consume_window)));
  EXPECT_TRUE(host.logged<E::DrumHits>().empty());
}

// A pad sample's key is the first 16 hex digits of its hash: this one is
// 2^53 + 1, which no double holds.
TEST(LooperDrums, AHitCarriesItsPadsSoundWithTheWholeSampleKey) {
  Host host;
  lf::LoopData l = with_drums(8, true);
  // A tune set by hand makes this sound differ in more than its sample from that of an untouched
  // pad.
  l.drums->voices[0].tune = 3.5;
  ASSERT_TRUE(l.drums->place_sample(0, dm::PadSample::make("0020000000000001" + std::string(48, '0'), "kick")));
  const dm::PadSound want = dm::pad_sound(&*l.drums, 0);
  // Passing through a double would round this key to 2^53, and the comparison of the whole sound
  // at the end would then fail.
  ASSERT_EQ(want.sample, (std::uint64_t{1} << 53) + 1);
  const lp::Looper looper = loaded(host, std::move(l));
  ASSERT_TRUE(host.run(looper.begin_step(consume_window)));
  const auto hits = host.drum_hits();
  // The kit's other strike in pattern 0 is on beat 2, past the window's end at 0.3, so lane 0
  // alone is heard.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].voice, 0u);
  EXPECT_EQ(hits[0].sound, want);
}

TEST(LooperDrums, AnAbandonedWindowSendsNothingMore) {
  Host host;
  const lp::Looper looper = loaded(host, ratchets());
  {
    // The operation is advanced by hand up to its drum request and is then destroyed at the
    // closing brace, with that request unanswered.
    lp::Operation op = looper.begin_step(consume_window);
    lp::Outcome o = op.advance(std::nullopt);
    while (const lp::Effect* e = o.effect()) {
      if (const auto* d = std::get_if<E::DrumHits>(&e->kind)) {
        EXPECT_EQ(d->hits.size(), 12u);
        break;
      }
      o = op.advance(host.answer(*e));
    }
    // A pending effect shows that the loop stopped at the drum request and not because the step
    // had finished.
    ASSERT_NE(o.effect(), nullptr);
  }
  // An unrelated step has to run normally after the abandoned one.
  ASSERT_TRUE(host.run(looper.begin_step(ask_tempo)));
  // The hits were marked as sent when the request went out, so the same window does not send them
  // a second time.
  ASSERT_TRUE(host.run(looper.begin_step(consume_window)));
  EXPECT_TRUE(host.logged<E::DrumHits>().empty());
}

// Hits moved the farthest the drum machine allows from their steps: a
// flammed first step nudged early, a ratcheted last step nudged late, both
// at the slowest lane rate, so each crosses the loop boundary.
dm::DrumMachine far_reaching() {
  dm::DrumMachine d;
  auto p = dm::Pattern::make(0);
  p.length = 32;
  // At half rate a lane step lasts half a beat, so step 15 starts at 7.5 and is the last one in
  // the 8 beats.
  p.lanes[0].rate = 0.5;
  p.lanes[1].rate = 0.5;
  dm::Step early = step_at(0);
  early.nudge = -230;
  early.flam = true;
  p.lanes[0].steps.push_back(early);
  dm::Step late = step_at(15);
  late.nudge = 230;
  late.ratchet = 8;
  p.lanes[1].steps.push_back(late);
  d.store(p);
  return d;
}

constexpr double ticks_from = 6, tick = 0.05;
constexpr int tick_count = 240;  // to beat 18, over the boundaries at 8 and 16

lp::Task<lp::Result<lp::Response>> consume_ticks(lp::Worker w) {
  for (int i = 0; i < tick_count; ++i) {
    const double from = ticks_from + i * tick;
    // Both edges are computed from the index instead of being summed up, so one window ends on
    // exactly the value where the next begins, and no hit falls between two windows or into both.
    VORN_CO_CHECK(co_await w.consume_drums(from, ticks_from + (i + 1) * tick, 100 + from * 0.5));
  }
  co_return lp::Response::Done{};
}

TEST(LooperDrums, TickWindowsSendEveryHitThatCrossesTheLoopBoundary) {
  Host host;
  const lp::Looper looper = loaded(host, with_drums(8, true));
  // Replaces the loaded kit directly, so the hits come from the two far-moved steps alone.
  looper.state().use()->drums = far_reaching();
  ASSERT_TRUE(host.run(looper.begin_step(consume_ticks)));
  std::vector<double> sent;
  for (const auto& h : host.drum_hits()) sent.push_back(h.beat);
  // Hits are compared by beat, whatever order the windows sent them in.
  std::sort(sent.begin(), sent.end());

  const dm::DrumMachine d = far_reaching();
  const double to = ticks_from + tick_count * tick;
  std::vector<double> expected;
  // Builds the expected beats from the drum machine alone. Each pass is asked for hits from 1.5
  // beats before its start to 1.5 after its end, so moved hits are found, and then shifted by 8
  // beats per pass.
  for (std::uint64_t k = 0; k < 3; ++k) {
    dm::Playback p;
    p.cycle = dm::Playback::Cycle{0, 8};
    p.passes = k;
    p.bar = 4;
    for (const dm::Hit& h : d.hits_between(p, -1.5, 9.5)) {
      const double beat = h.at + 8.0 * static_cast<double>(k);
      // A window leaves out its start and includes its end, so the whole stretch is filtered the
      // same way.
      if (ticks_from < beat && beat <= to) expected.push_back(beat);
    }
  }
  std::sort(expected.begin(), expected.end());
  // A flam gives two strikes and the ratchet eight. That makes ten around each of the boundaries
  // at 8 and 16.
  ASSERT_EQ(expected.size(), 20u);
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_NEAR(sent[i], expected[i], 1e-9) << i;
}

// Four lanes struck on every step: ratchets, flams, nudges both ways, a slow
// lane and swing, so hits share times, cross the loop boundary and arrive
// out of step order.
dm::DrumMachine busy() {
  dm::DrumMachine d;
  auto p = dm::Pattern::make(0);
  p.length = 16;
  p.swing = 60;
  p.lanes[3].rate = 0.5;
  for (std::uint8_t at = 0; at < 16; ++at) {
    dm::Step a = step_at(at), b = step_at(at), c = step_at(at), e = step_at(at);
    a.ratchet = 4;
    b.flam = at % 3 == 0;
    // Even steps move early and odd ones late, so this lane's hits arrive out of order with those
    // of the other lanes.
    c.nudge = at % 2 == 0 ? -200 : 150;
    e.ratchet = 2;
    p.lanes[0].steps.push_back(a);
    p.lanes[1].steps.push_back(b);
    p.lanes[2].steps.push_back(c);
    p.lanes[3].steps.push_back(e);
  }
  d.store(p);
  return d;
}

struct Window {
  double from = 0, to = 0, now = 0;
};
// The step function takes nothing but the Worker, so its windows are handed over through this
// variable.
std::vector<Window> windows;  // the step below reads them

lp::Task<lp::Result<lp::Response>> consume_windows(lp::Worker w) {
  for (const Window& x : windows) VORN_CO_CHECK(co_await w.consume_drums(x.from, x.to, x.now));
  co_return lp::Response::Done{};
}

// Compares representations, not values: == would accept -0.0 for 0.0 and would reject a NaN that
// is the same on both sides.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
bool same_bits(const dm::PadSound& a, const dm::PadSound& b) {
  return a.sample == b.sample && a.choke == b.choke && bits(a.level) == bits(b.level) && bits(a.pan) == bits(b.pan) &&
         bits(a.tune) == bits(b.tune) && bits(a.decay) == bits(b.decay) && bits(a.tone) == bits(b.tone) &&
         bits(a.drive) == bits(b.drive);
}

// A window's hits join the sent list together unless a pad hit waits to be
// matched, when each goes on its own. A waiting pad hit that matches nothing
// makes the second form run: both send the same hits, bit for bit, over
// windows in order, windows sent again, a clock set back, a jump back in the
// loop, and a negative tempo, which runs the hits' times backwards.
TEST(LooperDrums, AWindowsHitsGoTogetherAsOneByOne) {
  // The list outlives a single test run, so it is emptied before it is filled.
  windows.clear();
  double now = 100;
  for (int i = 0; i < 600; ++i) {
    // The first 300 windows run from beat 2 to 17, then the position jumps back to -1 and runs to
    // 14.
    const double from = (i < 300 ? 2 : -1) + (i % 300) * 0.05;
    // The clock gains 0.025 seconds per window, which is 0.05 beats at tempo 120. On every 97th
    // window it falls back by 0.3 seconds instead.
    now += i % 97 == 96 ? -0.3 : 0.025;
    windows.push_back({from, from + 0.05, now});
    // Every 41st window is repeated unchanged, which tests that hits already sent are held back.
    if (i % 41 == 40) windows.push_back(windows.back());
  }
  for (const double tempo : {120.0, -90.0}) {
    std::vector<std::vector<E::DrumHit>> sent;
    std::vector<std::size_t> kept;
    for (const bool waiting : {false, true}) {
      Host host;
      host.tempo = tempo;
      const lp::Looper looper = loaded(host, with_drums(8, true));
      {
        auto s = looper.state().use();
        s->drums = busy();
        // A pad hit this far in the past matches nothing, so it keeps waiting and the hits go one
        // by one through all the windows.
        if (waiting) s->recorded_hits.push_back(lp::PadHit{-1e9, 0, 0, 0});
      }
      host.log.clear();
      ASSERT_TRUE(host.run(looper.begin_step(consume_windows)));
      sent.push_back(host.drum_hits());
      auto s = looper.state().use();
      // The pad hit must still be waiting at the end; had it been matched, later windows would
      // have taken the joint path.
      ASSERT_EQ(s->recorded_hits.size(), waiting ? 1u : 0u);
      // Both paths must also leave equally many hits in the sent list, since later windows are
      // checked against it.
      kept.push_back(s->schedule.recent_hits.size());
    }
    // A floor on the count, so that two nearly empty lists cannot pass as agreement.
    ASSERT_GT(sent[0].size(), 500u) << tempo;
    ASSERT_EQ(sent[0].size(), sent[1].size()) << tempo;
    EXPECT_EQ(kept[0], kept[1]) << tempo;
    for (std::size_t i = 0; i < sent[0].size(); ++i) {
      const E::DrumHit &a = sent[0][i], &b = sent[1][i];
      ASSERT_TRUE(bits(a.when) == bits(b.when) && bits(a.beat) == bits(b.beat) && bits(a.velocity) == bits(b.velocity) &&
                  a.voice == b.voice && a.pad == b.pad && a.step == b.step &&
                  same_bits(a.sound, b.sound))
          << "hit " << i << " at tempo " << tempo;
    }
  }
}

}  // namespace
