// Mute and solo, held voices following tracks that moved, and the load of
// a loop over a running pass.
#include <gtest/gtest.h>

#include "core/tests/looper/host.h"

namespace {

using namespace looper_test;
namespace dm = vorn_core::drum_machine;
using C = lp::Command;
using E = lp::Effect;
using Tag = lp::Transport::Tag;

// Sends commands through a scripted Host to a Looper and compares the effects the host logged and
// published with the looper's state. The mute and solo cases share one loop, with an eight-beat
// note on track 0 and another on track 2, so silencing one track leaves a neighbour to check. The
// held-voice cases write the tables directly and run a single Worker step, and the load cases
// check what replacing the document does to the pass and the layers.
lf::LoopData two_tracks() {
  lf::LoopData l = loop_of(8, {note(1, 0, 8, 60)});
  lf::Layer other;
  other.track = 2;
  other.notes = {note(2, 0, 8, 64)};
  l.layers.push_back(other);
  return l;
}

// With six tracks, 6.0 is one past the last index, while 1.5, -1 and NaN name no track. Each
// command still succeeds, but nothing reaches the host.
TEST(LooperMute, InvalidOrUnchangedFlagsDoNothing) {
  Host host;
  const lp::Looper looper = loaded(host, two_tracks());
  for (const double t : {6.0, 1.5, -1.0, std::nan("")}) ASSERT_TRUE(host.run(looper, C::Mute{t, true}));
  EXPECT_TRUE(host.log.empty());
  ASSERT_TRUE(host.run(looper, C::Mute{1, true}));
  // The first mute may log effects of its own, so the repeat is checked against this count and not
  // against an empty log.
  const std::size_t sent = host.log.size();
  ASSERT_TRUE(host.run(looper, C::Mute{1, true}));
  EXPECT_EQ(host.log.size(), sent);
  // Even the mute that changed a flag leaves no undo step.
  EXPECT_TRUE(looper.state().use()->undo.empty());
}

TEST(LooperMute, SoloEndsTheOtherTracksAtOnce) {
  Host host;
  const lp::Looper looper = loaded(host, two_tracks());
  ASSERT_TRUE(host.run(looper, C::Play{}));
  ASSERT_TRUE(tick(host, looper));
  // Drops the note-ons from Play and the tick, so any note-on found below could come only from the
  // solo.
  host.log.clear();
  ASSERT_TRUE(host.run(looper, C::Solo{2, true}));
  const auto offs = host.logged<E::NoteOff>();
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_EQ(offs[0].track, vorn_base::TrackIndex{0});
  EXPECT_FALSE(offs[0].when);
  EXPECT_TRUE(host.logged<E::NoteOn>().empty());  // track 2 keeps sounding
  EXPECT_TRUE(host.published.back().tracks[2].soloed);
  EXPECT_EQ(host.logged<E::Changed>().size(), 1u);
}

TEST(LooperMute, WithALiveMixerSoloChangesNoNote) {
  Host host;
  lp::Looper looper = lp::Looper::with_live_mixer(make_looper());
  ASSERT_TRUE(host.run(looper, C::Load{lp::Document(two_tracks()), {}}));
  ASSERT_TRUE(host.run(looper, C::Play{}));
  host.log.clear();
  ASSERT_TRUE(host.run(looper, C::Solo{2, true}));
  EXPECT_TRUE(host.logged<E::NoteOff>().empty());
  // Track 0 has no mute of its own. It reads as muted because track 2 is soloed, which is how the
  // solo takes effect without note-offs.
  EXPECT_EQ(looper.mixer_mutes()[0], true);
  EXPECT_EQ(looper.mixer_mutes()[2], false);
}

TEST(LooperMute, MutingALaterTrackGrowsTheTracksInUse) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  ASSERT_TRUE(host.run(looper, C::Mute{3, true}));
  // The only note is on track 0. Muting index 3 stretches the count to 3 + 1 = 4, in the state and
  // in the publication.
  EXPECT_EQ(looper.state().use()->tracks_in_use(), 4u);
  EXPECT_EQ(host.published.back().tracks_in_use, 4u);
}

lp::Task<lp::Result<lp::Response>> follow(lp::Worker w) {
  VORN_CO_CHECK(co_await w.follow_places());
  co_return lp::Response::Done{};
}

TEST(LooperHeld, VoicesFollowTheirTracksEpochs) {
  Host host;
  const lp::Looper looper = make_looper();
  {
    auto s = looper.state().use();
    // Voices are matched by epoch value, not by slot: epoch 1 no longer occurs, epoch 2 goes from
    // slot 1 to slot 0, and 3 to 6 stay where they were.
    s->schedule.epochs_seen = {1, 2, 3, 4, 5, 6};
    s->epochs = {2, 9, 3, 4, 5, 6};  // track 0's epoch is gone, track 1's moved to 0
    auto held = s->schedule.held.use();
    // A held key is track * 128 + midi, so these two are 60 on track 0 and 190 on track 1.
    held->set(0 * 128 + 60, lp::HeldKey{1, true});
    held->set(1 * 128 + 62, lp::HeldKey{2, true});
  }
  ASSERT_TRUE(host.run(looper.begin_step(follow)));
  const auto offs = host.logged<E::NoteOff>();
  ASSERT_EQ(offs.size(), 1u);
  EXPECT_EQ(offs[0].midi, 60);
  const auto moves = host.logged<E::MoveTracks>();
  ASSERT_EQ(moves.size(), 1u);
  using vorn_base::TrackIndex;
  // Each pair reads from, then to. Slots whose epoch stayed in place are not listed.
  EXPECT_EQ(moves[0].moves, (std::vector<std::pair<TrackIndex, TrackIndex>>{{TrackIndex{1}, TrackIndex{0}}}));
  const auto s = looper.state().use();
  const auto held = s->schedule.held.use();
  ASSERT_EQ(held->entries.size(), 1u);
  // Key 190 became 0 * 128 + 62 = 62 and kept its count of 2. The voice of the vanished epoch left
  // the table with its note-off.
  EXPECT_EQ(held->entries[0].key, 62);
  EXPECT_EQ(held->entries[0].value.count, 2u);
}

TEST(LooperHeld, AMoveTheHostRefusesLeavesTheTables) {
  Host host;
  host.answer_with<E::MoveTracks>(lp::Reply::Done{});
  const lp::Looper looper = make_looper();
  {
    auto s = looper.state().use();
    s->schedule.epochs_seen = {1, 2, 3, 4, 5, 6};
    // Epochs 1 and 2 trade slots, so the key held on track 1 would become 62 if the move went
    // through.
    s->epochs = {2, 1, 3, 4, 5, 6};
    s->schedule.held.use()->set(128 + 62, lp::HeldKey{1, true});
  }
  ASSERT_TRUE(host.run(looper.begin_step(follow)));
  // The step succeeds, yet the key is still 190, so the table keeps matching the voices the host
  // did not move.
  EXPECT_EQ(looper.state().use()->schedule.held.use()->entries[0].key, 128 + 62);
}

TEST(LooperLoad, ALoadDuringAnAudioTakeStopsItBeforeTheTimer) {
  Host host;
  const lp::Looper looper = make_looper();
  {
    auto s = looper.state().use();
    lp::Pass pass = lp::Pass::make(6, lp::PassStart::running(), 4);
    pass.audio_take = "3";
    s->enter(lp::Transport::recording(pass));
    s->timer = 4;
    s->pass_notes.push_back(note(0, 1, 1));
  }
  ASSERT_TRUE(host.run(looper, C::Load{lp::Document(loop_of(8, {note(1, 0)})), {}}));
  std::vector<std::size_t> order;
  // Other effects are skipped, so only the relative order of these two is fixed.
  for (const std::size_t k : host.kinds())
    if (k == effect_index<E::StopAudio>() || k == effect_index<E::CancelTimer>()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::size_t>{effect_index<E::StopAudio>(), effect_index<E::CancelTimer>()}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Paused);
  EXPECT_TRUE(s->pass_notes.empty());
  // The one layer is the loaded one. The note of the interrupted pass is dropped, not committed.
  EXPECT_EQ(s->layers.size(), 1u);
}

TEST(LooperLoad, ADrumsOnlyLoopTakesItsPatternsLength) {
  lf::LoopData l = loop_of(4, {});
  l.layers.clear();
  l.version = 4;
  dm::DrumMachine d;
  auto p = dm::Pattern::make(0);
  // 64 steps give the 16 beats expected below, four steps to a beat, in place of the document's
  // own length of 4.
  p.length = 64;
  dm::Step step;
  p.lanes[1].steps.push_back(step);
  d.store(p);
  l.drums = d;
  Host host;
  const lp::Looper looper = loaded(host, l);
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.tag, Tag::Paused);
  EXPECT_EQ(s->length, 16);
}

TEST(LooperLoad, LayersWithoutSpansGetThemOnLoad) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 1.5, 1), note(2, 5.2, 1)}));
  // The notes cover beats 1.5 to 6.2, and the span reaches outward to 0 and 8.
  EXPECT_EQ(looper.state().use()->layers[0].span, (lf::Span{0, 8}));
}

}  // namespace
