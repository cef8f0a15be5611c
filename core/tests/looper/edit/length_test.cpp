// The loop as a whole: length in bars, growing to cover, clearing, restoring.
#include "core/tests/looper/edit/fixtures.h"

namespace {

using namespace edit_test;

TEST(LoopLength, SetLengthRoundsToWholeBarsThatFit) {
  struct Case {
    double meter, asked, length;
  };
  // In bars of 4, 10 beats are 2.5 bars and round up to 12, while 9.9 rounds down to 8. At least
  // one bar remains, so 0.1 gives 4. The upper end is the last whole bar within 4096, which in
  // bars of 3 is 1365 * 3 = 4095.
  for (const Case c : {Case{4, 10, 12}, Case{4, 9.9, 8}, Case{4, 0.1, 4}, Case{4, 5000, 4096}, Case{3, 5000, 4095}}) {
    Host host;
    host.meter = c.meter;
    const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
    ASSERT_TRUE(host.run(looper, C::SetLength{c.asked}));
    EXPECT_EQ(looper.state().use()->length, c.length) << c.asked << " in " << c.meter;
    EXPECT_TRUE(looper.state().use()->end_set);
  }
}

TEST(LoopLength, AnUnchangedOrUnusableLengthLeavesNoTrace) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  // 17 beats round to four bars, the present length of 16, so nothing changes and no step is
  // filed.
  ASSERT_TRUE(host.run(looper, C::SetLength{17}));
  ASSERT_TRUE(host.run(looper, C::SetLength{std::nan("")}));
  looper.state().use()->transport = lp::Transport::recording(lp::Pass::make(6, lp::PassStart::running(), 4));
  ASSERT_TRUE(host.run(looper, C::SetLength{8}));
  EXPECT_EQ(publishes(host), 0u);
  EXPECT_TRUE(labels(looper).empty());
}

TEST(LoopLength, ACycleOverTheWholeLoopGoesAndThePlayheadFollows) {
  Host host;
  // The second note lies past the loop's end from the start, to show that shortening cuts no
  // content.
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0), note(2, 20)}));
  {
    auto s = looper.state().use();
    s->cycle = lf::Span{0, 16};
    s->looping = false;
    s->position = 14;
  }
  ASSERT_TRUE(host.run(looper, C::SetLength{8}));
  {
    auto s = looper.state().use();
    // The cycle reached from 0 to 16 and would still span the whole loop of 8, where it limits
    // nothing, so it is removed.
    EXPECT_FALSE(s->cycle);
    // With looping off, the playhead at 14 stops at the new end.
    EXPECT_EQ(s->position, 8);
    EXPECT_EQ(s->layers[0].notes.size(), 2u) << "content past the end stays";
  }
  EXPECT_EQ(labels(looper), std::vector<std::string>{"length"});
}

// The step function takes nothing but the worker, so the beat to reach is handed over here and
// must be set before the step begins.
double cover_end = 0;
lp::Task<lp::Result<lp::Response>> cover_step(lp::Worker w) {
  // The list lives in the coroutine's frame, so it outlasts the wait below. It is empty, so only
  // the end decides how far the loop grows.
  const std::vector<lf::LoopNote> none;
  auto d = co_await w.cover(none, cover_end);
  if (!d) co_return std::unexpected(d.error());
  co_return lp::Response(R::Done{});
}

TEST(LoopLength, CoverGrowsInWholeBarsWithoutAddingOneForAHair) {
  struct Case {
    double reach, length;
  };
  // 17.0000005 is really past the fourth bar and gives a fifth. 16.0000000005 is within the
  // tolerance and adds none. 5000 stops at the limit of 4096, and 3 shows that covering never
  // shortens the loop.
  for (const Case c : {Case{17.0000005, 20}, Case{16.0000000005, 16}, Case{5000, 4096}, Case{3, 16}}) {
    Host host;
    const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
    cover_end = c.reach;
    ASSERT_TRUE(host.run(looper.begin_step(cover_step)));
    EXPECT_EQ(looper.state().use()->length, c.length) << c.reach;
  }
}

TEST(LoopLength, ClearLeavesOneBareTrackAndNoHistory) {
  Host host;
  const lp::Looper looper = loaded(host, loop_with(8, {layer(0, {note(1, 0)}), layer(2, {note(2, 0)})}));
  // Gives the clearing a name and an undo step to remove.
  ASSERT_TRUE(host.run(looper, C::RenameTrack{1, "Bass"}));
  ASSERT_TRUE(host.run(looper, C::Clear{}));
  {
    auto s = looper.state().use();
    EXPECT_EQ(s->tracks_in_use(), 1u);
    EXPECT_TRUE(s->layers.empty());
    EXPECT_EQ(s->length, 0);
    EXPECT_FALSE(s->names[1]);
    EXPECT_TRUE(s->undo.empty());
    EXPECT_TRUE(s->redo.empty());
    EXPECT_EQ(s->transport.tag, lp::Transport::Tag::Empty);
  }
  // Drops what the clearing logged, so the last check sees only the undo, which finds neither a
  // step nor a layer.
  host.log.clear();
  ASSERT_TRUE(host.run(looper, C::Undo{}));
  EXPECT_TRUE(host.log.empty());
}

TEST(LoopLength, EmptyingKeepsTheGridsAndAnExplicitLength) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  ASSERT_TRUE(host.run(looper, C::Quantize{2, 0.5}));
  ASSERT_TRUE(host.run(looper, C::SetLength{8}));
  // Removes the only note, which empties the loop. Its length would fall to 0 here if it hadn't
  // been set explicitly.
  ASSERT_TRUE(host.run(looper, C::DeleteNote{1}));
  auto s = looper.state().use();
  EXPECT_EQ(s->quantize[2], 0.5);
  EXPECT_EQ(s->length, 8);
  EXPECT_EQ(s->transport.tag, lp::Transport::Tag::Empty);
}

TEST(LoopLength, UndoingARemovedTrackBringsItsSettingsBackButNotTheOthersInstruments) {
  Host host;
  const lp::Looper looper =
      loaded(host, loop_with(8, {layer(0, {note(1, 0)}), layer(3, {note(2, 0)})}));
  {
    auto s = looper.state().use();
    s->instruments[3] = lp::instrument_id("organ");
    s->muted[3] = true;
    // An instrument on a track that isn't removed. It is changed again between the removal and the
    // undo.
    s->instruments[0] = lp::instrument_id("glass");
  }
  ASSERT_TRUE(host.run(looper, C::RenameTrack{3, "Keys"}));
  // Takes away the last track in use, 3, together with its layer.
  ASSERT_TRUE(as<R::Flag>(host.run(looper, C::RemoveTrack{})).value);
  looper.state().use()->instruments[0] = lp::instrument_id("piano");
  ASSERT_TRUE(host.run(looper, C::Undo{}));
  auto s = looper.state().use();
  EXPECT_EQ(s->tracks_in_use(), 4u);
  EXPECT_EQ(s->layers.size(), 2u);
  EXPECT_EQ(s->names[3], "Keys");
  EXPECT_EQ(s->instruments[3], lp::instrument_id("organ"));
  EXPECT_TRUE(s->muted[3]);
  // Undo brings back the instrument of the removed track only. The change to "piano" came after
  // the step and isn't lost with it.
  EXPECT_EQ(s->instruments[0], lp::instrument_id("piano"));
}

}  // namespace
