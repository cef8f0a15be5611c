// Note edits: fitting, adding, editing, deleting and quantizing.
#include "core/tests/looper/edit/fixtures.h"

namespace {

using namespace edit_test;

// Leaves out the duration and velocity unless they are given. The edit then fills in 1 beat and
// 0.7.
lp::AddedNote added(double beat, double midi = 60, std::optional<double> duration = std::nullopt,
                    std::optional<double> velocity = std::nullopt) {
  return lp::AddedNote{beat, midi, duration, velocity};
}

TEST(NoteEdits, AddedNotesAreFitted) {
  struct Case {
    lp::AddedNote note;
    double beat, midi, duration, velocity;
  };
  // Out-of-range values are pulled in, not refused. The pitch 60.5 rounds to 61 and 200 drops to
  // 127. The duration 0.001 rises to 0.02 and 9000 falls to 4096. Beat 5000 becomes 4095.98, which
  // leaves room for the shortest note.
  const Case cases[] = {
      {added(1, 60.5), 1, 61, 1, 0.7},
      {added(1, 200, 0.001, 3), 1, 127, 0.02, 1},
      {added(5000, -4, 9000, -1), 4095.98, 0, 4096, 0},
  };
  for (const Case& c : cases) {
    Host host;
    const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
    const auto id = as<R::MaybeNumber>(host.run(looper, C::AddNote{0, c.note})).value;
    ASSERT_TRUE(id);
    const auto s = looper.state().use();
    const lf::LoopNote& n = s->layers.back().notes.back();
    EXPECT_EQ(n.id, *id);
    EXPECT_EQ(n.beat, c.beat);
    EXPECT_EQ(n.midi, c.midi);
    EXPECT_EQ(n.duration, c.duration);
    EXPECT_EQ(n.velocity, c.velocity);
  }
}

TEST(NoteEdits, AGridSnapsNotAcrossTheLoopEnd) {
  for (const bool looping : {true, false}) {
    Host host;
    const lp::Looper looper = loaded(host, loop_of(4, {note(1, 0)}));
    {
      auto s = looper.state().use();
      s->quantize[0] = 1;
      s->looping = looping;
    }
    ASSERT_TRUE(as<R::MaybeNumber>(host.run(looper, C::AddNote{0, added(3.9)})).value);
    const lf::LoopNote n = looper.state().use()->layers[0].notes.back();
    // 3.9 snaps to 4, which is the loop's end. A looping loop takes that as its beginning, 0.
    // Otherwise the note goes to 3, the last grid line before the end.
    EXPECT_EQ(n.beat, looping ? 0 : 3);
    // The beat as asked is kept, so that switching the grid off can restore it.
    EXPECT_EQ(n.raw, 3.9);
  }
}

TEST(NoteEdits, TheFirstNoteGivesTheLoopWholeBarsAndPausesIt) {
  Host host;
  const lp::Looper looper = make_looper();
  // The note runs from 5 to 6, so it needs two bars and the loop becomes 8 long. Its layer spans
  // only the bar around it, 4 to 8.
  const auto id = as<R::MaybeNumber>(host.run(looper, C::AddNote{0, added(5, 60, 1)})).value;
  EXPECT_EQ(id, 1);
  const auto s = looper.state().use();
  EXPECT_EQ(s->length, 8);
  EXPECT_EQ(s->transport.tag, lp::Transport::Tag::Paused);
  EXPECT_EQ(s->position, 0);
  ASSERT_EQ(s->layers.size(), 1u);
  EXPECT_EQ(s->layers[0].span, (lf::Span{4, 8}));
}

TEST(NoteEdits, RefusedAddsLeaveNoTrace) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  looper.state().use()->kinds[1] = lf::TrackKind::Audio;
  EXPECT_FALSE(as<R::MaybeNumber>(host.run(looper, C::AddNote{1, added(1)})).value);
  // The track indexes run from 0 to 5, so 6 is refused, as is a beat that isn't a number.
  EXPECT_FALSE(as<R::MaybeNumber>(host.run(looper, C::AddNote{6, added(1)})).value);
  EXPECT_FALSE(as<R::MaybeNumber>(host.run(looper, C::AddNote{0, lp::AddedNote{std::nan(""), 60, {}, {}}})).value);
  looper.state().use()->transport = lp::Transport::recording(lp::Pass::make(6, lp::PassStart::running(), 4));
  EXPECT_FALSE(as<R::MaybeNumber>(host.run(looper, C::AddNote{0, added(1)})).value);
  EXPECT_TRUE(labels(looper).empty());
  EXPECT_TRUE(host.log.empty());
}

TEST(NoteEdits, AddingStopsAtTheNotesTheLoaderTakes) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  {
    auto s = looper.state().use();
    // One note short of the limit of 65536, which is also the most a clip may hold.
    s->layers[0].notes.resize(65535, note(1, 0));
    // Starts from an empty history, so that the count at the end is the one accepted add.
    s->undo.clear();
  }
  EXPECT_TRUE(as<R::MaybeNumber>(host.run(looper, C::AddNote{0, added(1)})).value) << "the 65536th note";
  EXPECT_FALSE(as<R::MaybeNumber>(host.run(looper, C::AddNote{0, added(2)})).value) << "the 65537th";
  EXPECT_EQ(looper.state().use()->undo.size(), 1u);
}

TEST(NoteEdits, AddedNotesJoinTheSpanThatHoldsThemOrANewLayer) {
  Host host;
  lf::Layer trimmed = layer(0, {note(1, 4)}, lf::Span{4, 8});
  trimmed.trimmed = true;
  const lp::Looper looper = loaded(host, loop_with(16, {trimmed}));
  // The start at 5 lies inside the span, and that decides where the note goes, though its 9 beats
  // run far past the end at 8. The next note, at 9, is outside and gets a layer of its own over
  // its bar, 8 to 12.
  ASSERT_TRUE(as<R::MaybeNumber>(host.run(looper, C::AddNote{0, added(5, 60, 9)})).value);
  ASSERT_TRUE(as<R::MaybeNumber>(host.run(looper, C::AddNote{0, added(9)})).value);
  const auto s = looper.state().use();
  ASSERT_EQ(s->layers.size(), 2u);
  EXPECT_EQ(s->layers[0].notes.size(), 2u);
  EXPECT_EQ(s->layers[0].span, (lf::Span{4, 8})) << "a trimmed span does not widen";
  EXPECT_EQ(s->layers[1].span, (lf::Span{8, 12}));
}

TEST(NoteEdits, EditingABeatWidensTheSpanAndDropsALoopEndThatNoLongerHolds) {
  Host host;
  lf::Layer l = layer(0, {note(1, 1)}, lf::Span{0, 4});
  l.loop_end = 8;
  const lp::Looper looper = loaded(host, loop_with(16, {l}));
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::EditNote{1, lp::NoteChange{7, {}, {}, {}}})).value);
  const auto s = looper.state().use();
  // The note at 7 needs the second bar, so the span grows to 8. The loop end was also 8 and no
  // longer lies past the span, so it is removed.
  EXPECT_EQ(s->layers[0].span, (lf::Span{0, 8}));
  EXPECT_FALSE(s->layers[0].loop_end);
}

TEST(NoteEdits, DeletingTheLastNoteEmptiesTheLoopUnlessOverdubbing) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(8, {note(1, 0)}));
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::DeleteNote{1})).value);
  EXPECT_EQ(looper.state().use()->transport.tag, lp::Transport::Tag::Empty);
  // No length was set explicitly, so it goes back to 0 along with the last note.
  EXPECT_EQ(looper.state().use()->length, 0);
  EXPECT_EQ(labels(looper), std::vector<std::string>{"delete"});

  const lp::Looper dubbing = loaded(host, loop_of(8, {note(1, 0)}));
  dubbing.state().use()->transport = lp::Transport::overdubbing(lp::Pass::make(6, lp::PassStart::running(), 4));
  EXPECT_TRUE(as<R::Flag>(host.run(dubbing, C::DeleteNote{1})).value);
  // The running pass may still bring notes, so an empty loop doesn't end the overdub.
  EXPECT_EQ(dubbing.state().use()->transport.tag, lp::Transport::Tag::Overdubbing);
}

TEST(NoteEdits, QuantizeAndBackGivesTheBeatsBack) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 1.1), note(2, 2.9)}));
  // On the grid of 0.25, 1.1 is 4.4 steps and goes to 1, while 2.9 is 11.6 steps and goes to 3.
  ASSERT_TRUE(host.run(looper, C::Quantize{0, 0.25}));
  EXPECT_EQ(looper.state().use()->layers[0].notes[0].beat, 1);
  EXPECT_EQ(looper.state().use()->layers[0].notes[1].beat, 3);
  ASSERT_TRUE(host.run(looper, C::Quantize{0, 0}));
  // Back without a grid, each note takes its raw beat again and drops the stored copy, so nothing
  // is left over from the round trip.
  for (const lf::LoopNote& n : looper.state().use()->layers[0].notes) EXPECT_FALSE(n.raw);
  EXPECT_EQ(looper.state().use()->layers[0].notes[0].beat, 1.1);
  EXPECT_EQ(looper.state().use()->layers[0].notes[1].beat, 2.9);
  host.log.clear();
  // 0.3 isn't accepted as a grid. The 0 after it then changes nothing, so neither command logs an
  // effect or files a step.
  ASSERT_TRUE(host.run(looper, C::Quantize{0, 0.3}));
  ASSERT_TRUE(host.run(looper, C::Quantize{0, 0}));
  EXPECT_TRUE(host.log.empty());
  EXPECT_EQ(labels(looper), (std::vector<std::string>{"quantize", "quantize"}));
}

TEST(NoteEdits, ListingHidesInactiveTakesUnlessAllAreAsked) {
  Host host;
  // Two takes of group 3, of which the second is active. Both listings read this same loop, and
  // only the first flag differs.
  const lp::Looper looper = loaded(host, loop_with(8, {take(0, {note(1, 0)}, 3, 1, false), take(0, {note(2, 1)}, 3, 2, true)}));
  const auto some = as<R::Notes>(host.run(looper, C::Notes{false, false}));
  ASSERT_EQ(some.notes.size(), 1u);
  EXPECT_EQ(some.notes[0].id, 2);
  EXPECT_EQ(some.notes[0].active, true);
  const auto all = as<R::Notes>(host.run(looper, C::Notes{true, false}));
  ASSERT_EQ(all.notes.size(), 2u);
  EXPECT_EQ(all.notes[0].active, false);
  EXPECT_EQ(all.notes[0].take, 1);
}

TEST(NoteEdits, AfterALoadTheNextIdFollowsTheHighest) {
  Host host;
  // The highest id comes first in the list, so the next id has to come from the maximum and not
  // from the last note: 57 + 1 = 58.
  const lp::Looper looper = loaded(host, loop_of(8, {note(57, 0), note(3, 1)}));
  EXPECT_EQ(as<R::MaybeNumber>(host.run(looper, C::AddNote{0, added(2)})).value, 58);
}

}  // namespace
