// Regions: listing and metrics, move, trim, loop, split, delete, duplicate.
#include "core/tests/looper/edit/fixtures.h"

namespace {

using namespace edit_test;
namespace ed = vorn_core::looper::edit;

// note() leaves raw unset. This adds it, the beat held before a grid snaps the note, so a test can
// set beat and raw apart.
lf::LoopNote raw_note(double id, double beat, double raw) {
  lf::LoopNote n = note(id, beat);
  n.raw = raw;
  return n;
}

// A region may move only as far as it stays between beats 0 and 4096, with its loop counted in.
// The audio region spans 8 to 12 and repeats up to 20, so it can go 8 back and 4096 - 20 = 4076
// forward, not the 4084 that its own end at 12 would leave.
TEST(Regions, MetricsHoldNotesInsideTheDocument) {
  lp::Settings settings;
  lp::State s(settings);
  s.layers = {layer(0, {note(1, 4095.99, 0.01)}, lf::Span{4092, 4096}), layer(0, {}, lf::Span{8, 12})};
  s.layers[1].audio = lf::AudioClip{"a", 8};
  s.layers[1].loop_end = 20;
  EXPECT_EQ(ed::region_metrics(s, 0, 4092, 4096).highest, 0);
  const ed::Metrics audio = ed::region_metrics(s, 1, 8, 12);
  EXPECT_EQ(audio.lowest, -8);
  EXPECT_EQ(audio.highest, 4076);
  EXPECT_EQ(audio.reach, 20);
  EXPECT_EQ(audio.unit, 0u);
}

// Each take answers the span of its whole group: 0 to 4 on track 0 and 4 to 8 on track 1 make 0 to
// 8 on both rows.
TEST(Regions, ListingGroupsTakesAndCachesPerBar) {
  Host host;
  lf::Layer zero = layer(2, {note(9, 0)});
  zero.group = 0;
  const lp::Looper looper = loaded(host, loop_with(16, {take(0, {note(1, 0)}, 5, 1, true, lf::Span{0, 4}),
                                                        take(1, {note(2, 6)}, 5, 2, false, lf::Span{4, 8}), zero}));
  const auto first = as<R::Regions>(host.run(looper, C::Regions{}));
  ASSERT_EQ(first.regions.size(), 3u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(first.regions[i].start, 0);
    EXPECT_EQ(first.regions[i].end, 8);
    EXPECT_EQ(first.regions[i].take_count, 2u);
    EXPECT_EQ(first.regions[i].group, 5);
  }
  EXPECT_TRUE(first.regions[0].active);
  EXPECT_FALSE(first.regions[1].active);
  EXPECT_FALSE(first.regions[2].group) << "group 0 is no group";
  EXPECT_TRUE(first.regions[2].active);
  EXPECT_EQ(first.regions[2].repeat_limit, 256u);
  EXPECT_NE(first.regions[0].key, 0);
  const auto again = as<R::Regions>(host.run(looper, C::Regions{}));
  EXPECT_EQ(again.revision, first.revision);
  EXPECT_EQ(again.regions, first.regions);
  // Only the host's meter changes here, no layer. The revision has to follow it too, or a listing
  // made for bars of 4 would pass as current in bars of 3.
  host.meter = 3;
  EXPECT_NE(as<R::Regions>(host.run(looper, C::Regions{})).revision, first.revision);
}

TEST(Regions, MovingClampsAndCarriesRawBeats) {
  Host host;
  // The raw beat is held at 4095.98 before the track's grid snaps the note:
  // without a grid the raw beat goes, with one the note snaps from it.
  for (const double grid : {0.0, 1.0}) {
    const lp::Looper looper = loaded(host, loop_with(4096, {layer(0, {raw_note(1, 4090, 4095.99)}, lf::Span{4088, 4092})}));
    {
      auto s = looper.state().use();
      s->quantize[0] = grid;
      s->looping = false;
      s->layers[0].notes[0].raw = 4095.99;
    }
    EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RegionMove{0, 3, std::nullopt})).value);
    const lf::LoopNote n = looper.state().use()->layers[0].notes[0];
    // The shift of 3 takes beat 4090 to 4093, while raw 4095.99 would reach 4098.99 and is held at
    // 4095.98. Grid 1 would round that to 4096, the end of the loop, so the note takes the line
    // before it, 4095.
    EXPECT_EQ(n.beat, grid == 0 ? 4093 : 4095);
    EXPECT_EQ(n.raw, grid == 0 ? std::nullopt : std::optional<double>(4095.98));
  }
  const lp::Looper early = loaded(host, loop_with(32, {layer(0, {note(1, 9)}, lf::Span{8, 12})}));
  EXPECT_TRUE(as<R::Flag>(host.run(early, C::RegionMove{0, -100, std::nullopt})).value);
  EXPECT_EQ(early.state().use()->layers[0].span, (lf::Span{0, 4}));
  // A shift of 1e-13 is too small to count as a move, but with a new track the same command is a
  // change.
  EXPECT_FALSE(as<R::Flag>(host.run(early, C::RegionMove{0, 1e-13, std::nullopt})).value);
  EXPECT_TRUE(as<R::Flag>(host.run(early, C::RegionMove{0, 1e-13, 1.0})).value);
  EXPECT_EQ(early.state().use()->layers[0].track, 1);
  early.state().use()->kinds[2] = lf::TrackKind::Audio;
  EXPECT_FALSE(as<R::Flag>(host.run(early, C::RegionMove{0, 1, 2.0})).value) << "notes stay off audio tracks";
  // The region stands at 0 to 4, so 30 beats on it ends at 34, and the loop of 32 grows to 36, the
  // next multiple of 4.
  EXPECT_TRUE(as<R::Flag>(host.run(early, C::RegionMove{0, 30, 2.5})).value);
  EXPECT_EQ(early.state().use()->layers[0].track, 1) << "a track that is none is ignored";
  EXPECT_EQ(early.state().use()->length, 36) << "the loop grows in bars to cover";
}

// The shortest region is 1/64 = 0.015625 beats: 4 to 4.01 falls under it, 4 to 4.015625 just meets
// it. Going back to 4 to 8 is a change, asking for it again is not, and trimmed stays set although
// the first span is back.
TEST(Regions, TrimNeedsASixtyFourthAndSetsTrimmedOnce) {
  Host host;
  const lp::Looper looper = loaded(host, loop_with(16, {layer(0, {note(1, 4)}, lf::Span{4, 8})}));
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RegionTrim{0, 4, 4.01})).value);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RegionTrim{0, 4, 4.015625})).value);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RegionTrim{0, 4, 8})).value);
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RegionTrim{0, 4, 8})).value);
  EXPECT_EQ(looper.state().use()->layers[0].trimmed, true);
}

TEST(Regions, LoopTimesAreCountedAndBudgeted) {
  Host host;
  const lp::Looper looper = loaded(host, loop_with(16, {layer(0, {note(1, 0)}, lf::Span{0, 1})}));
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RegionLoop{0, 256.5})).value);
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RegionLoop{0, -1})).value);
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RegionLoop{0, 0})).value) << "no loop to remove";
  // The count is of repeats after the first play, so 256 over a span of 1 beat ends at 1 + 256 =
  // 257, and the loop grows to the next full bar, 260.
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RegionLoop{0, 256})).value);
  EXPECT_EQ(looper.state().use()->layers[0].loop_end, 257);
  EXPECT_EQ(looper.state().use()->length, 260);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RegionLoop{0, 0})).value);
  EXPECT_FALSE(looper.state().use()->layers[0].loop_end);

  // A load gives every layer a span; one without it has no region to loop.
  const lp::Looper spanless = loaded(host, loop_with(16, {layer(0, {note(1, 0)})}));
  spanless.state().use()->layers[0].span.reset();
  EXPECT_FALSE(as<R::Flag>(host.run(spanless, C::RegionLoop{0, 1})).value);

  const lp::Looper full = loaded(host, loop_with(16, {layer(0, {note(1, 0)}, lf::Span{0, 1}), layer(1, {note(2, 0)})}));
  // The notes of other layers count against the budget: 65400 here and one note played 1 + 200
  // times make 65601.
  full.state().use()->layers[1].notes.resize(65400, note(2, 0));
  EXPECT_FALSE(as<R::Flag>(host.run(full, C::RegionLoop{0, 200})).value) << "past 65536 expanded notes";
}

// Span 0 to 4 looped to 12 plays at 0, 4 and 8 with two notes each time, so writing the repeats
// out takes 6 notes. The split and duplicate tests build on these numbers.
lf::LoopData three_plays() {
  lf::Layer l = layer(0, {note(1, 0), note(2, 2)}, lf::Span{0, 4});
  l.loop_end = 12;
  return loop_with(16, {l});
}

// Beat 5 falls in the second play, so every play becomes a layer of its own and only 4 to 8 is
// cut. One undo entry covers both the writing out and the cut; with two, a single undo would leave
// the repeats behind as separate layers.
TEST(Regions, SplittingALoopedRegionMaterializesItsRepeatsInOneStep) {
  Host host;
  const lp::Looper looper = loaded(host, three_plays());
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RegionSplit{0, 5})).value);
  auto s = looper.state().use();
  std::vector<lf::Span> spans;
  for (const lf::Layer& l : s->layers) spans.push_back(*l.span);
  EXPECT_EQ(spans, (std::vector<lf::Span>{{0, 4}, {4, 5}, {5, 8}, {8, 12}}));
  EXPECT_EQ(s->undo.size(), 1u);
  EXPECT_EQ(s->undo[0].label, "split");
  EXPECT_EQ(s->batch, 2);
}

TEST(Regions, ASplitWhoseRepeatsPassTheNoteBudgetIsRefused) {
  Host host;
  const lp::Looper looper = loaded(host, three_plays());
  {
    auto s = looper.state().use();
    s->layers.push_back(layer(1, {}));
    // 65531 notes and the 6 of the three plays make 65537, one too many. With 65530 the sum just
    // meets the budget.
    s->layers.back().notes.assign(65531, note(9, 0));
  }
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RegionSplit{0, 5})).value);
  EXPECT_TRUE(labels(looper).empty());
  EXPECT_EQ(looper.state().use()->layers.size(), 2u);
  looper.state().use()->layers[1].notes.resize(65530);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RegionSplit{0, 5})).value) << "exactly 65536";
}

// A note belongs to the side its start lies on. Cut at 3, both starts (0 and 2) are on the left;
// at 0, both are on the right; at 0.5 each side has one.
TEST(Regions, SplittingAPlainRegionNeedsNotesOnBothSides) {
  Host host;
  const lp::Looper looper = loaded(host, loop_with(16, {layer(0, {note(1, 0, 3), note(2, 2)}, lf::Span{0, 4})}));
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RegionSplit{0, 3})).value);
  EXPECT_FALSE(as<R::Flag>(host.run(looper, C::RegionSplit{0, 0})).value);
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RegionSplit{0, 0.5})).value);
  auto s = looper.state().use();
  EXPECT_EQ(s->layers[0].span, (lf::Span{0, 0.5}));
  EXPECT_EQ(s->layers[0].notes[0].duration, 3) << "a note across the cut stays whole";
  EXPECT_EQ(s->layers[1].span, (lf::Span{0.5, 4}));
}

TEST(Regions, DeletingTheOnlyRegionEmptiesTheLoop) {
  Host host;
  const lp::Looper looper = loaded(host, loop_with(16, {layer(0, {note(1, 0)}, lf::Span{0, 4})}));
  EXPECT_TRUE(as<R::Flag>(host.run(looper, C::RegionDelete{0})).value);
  EXPECT_EQ(looper.state().use()->transport.tag, lp::Transport::Tag::Empty);
}

TEST(Regions, DuplicatesLandAfterTheLastRepeatWithFreshIds) {
  Host host;
  const lp::Looper looper = loaded(host, three_plays());
  EXPECT_EQ(as<R::MaybeNumber>(host.run(looper, C::RegionDuplicate{0, std::nullopt, std::nullopt})).value, 1);
  {
    auto s = looper.state().use();
    // The copy starts at the old loop end, 12, not at the span's end, 4, as the repeats fill the
    // beats between. It keeps its two repeats, 16 + 8 = 24, and the loop grows to hold them. Ids 1
    // and 2 are taken, so its notes start at 3.
    EXPECT_EQ(s->layers[1].span, (lf::Span{12, 16}));
    EXPECT_EQ(s->layers[1].loop_end, 24);
    EXPECT_EQ(s->layers[1].notes[0].id, 3);
    EXPECT_EQ(s->length, 24);
  }
  // A place before the start is brought to 0, but one too late is refused: 4 beats from 4093 would
  // pass 4096.
  EXPECT_EQ(as<R::MaybeNumber>(host.run(looper, C::RegionDuplicate{0, -3.0, std::nullopt})).value, 2);
  EXPECT_EQ(looper.state().use()->layers[2].span, (lf::Span{0, 4}));
  EXPECT_FALSE(as<R::MaybeNumber>(host.run(looper, C::RegionDuplicate{0, 4093.0, std::nullopt})).value);
  EXPECT_EQ(labels(looper).size(), 2u);
}

// Duplicating one take copies its whole group under a new group number. The copies are layers 2
// and 3, and the answer is 3, where the active one lies, though layer 0 was asked for.
TEST(Regions, DuplicatingATakeGroupAnswersItsActiveCopy) {
  Host host;
  const lp::Looper looper = loaded(host, loop_with(16, {take(0, {note(1, 0)}, 5, 1, false, lf::Span{0, 4}),
                                                        take(0, {note(2, 1)}, 5, 2, true, lf::Span{0, 4})}));
  const auto row = as<R::MaybeNumber>(host.run(looper, C::RegionDuplicate{0, std::nullopt, std::nullopt})).value;
  EXPECT_EQ(row, 3);
  auto s = looper.state().use();
  ASSERT_EQ(s->layers.size(), 4u);
  EXPECT_EQ(s->layers[2].group, s->layers[3].group);
  EXPECT_NE(s->layers[2].group, 5);
  EXPECT_EQ(s->layers[2].span, (lf::Span{4, 8}));
  EXPECT_EQ(s->undo.back().label, "duplicate");
}

TEST(Regions, ARunningPassAddsLiveRegionsAfterTheLayers) {
  Host host;
  const lp::Looper looper = loaded(host, loop_with(16, {layer(0, {note(1, 0)}, lf::Span{0, 4})}));
  {
    auto s = looper.state().use();
    lp::Pass pass = lp::Pass::make(6, lp::PassStart::running(), 4);
    pass.began_at = 5;
    pass.runs[1] = lp::Run{7, 2};
    pass.audio_take = "take-1";
    pass.audio_track = 2;
    pass.audio_beat = 6;
    pass.lap = 1;
    s->transport = lp::Transport::overdubbing(pass);
    s->armed = 1;
    s->position = 9;
  }
  const auto listed = as<R::Regions>(host.run(looper, C::Regions{})).regions;
  ASSERT_EQ(listed.size(), 3u);
  // Run{7, 2} gives group 7 with 2 takes before this one, so the row is take 3 of 3. It ends at
  // the position, 9, and its layer is the index after the one layer there is.
  const lp::Region& live = listed[1];
  EXPECT_EQ(live.live, true);
  EXPECT_EQ(live.track, 1u);
  EXPECT_EQ(live.layer, 1u);
  EXPECT_EQ(live.start, 4) << "the pass start down to its bar";
  EXPECT_EQ(live.end, 9);
  EXPECT_EQ(live.group, 7);
  EXPECT_EQ(live.take, 3);
  EXPECT_EQ(live.take_count, 3u);
  EXPECT_EQ(live.repeat_limit, 0u);
  // Audio starts at began_at itself, 5, not at the bar. Its clip may lie below beat 0: one lap of
  // 16 back from 6 is -10.
  const lp::Region& audio = listed[2];
  EXPECT_EQ(audio.track, 2u);
  EXPECT_EQ(audio.start, 5);
  ASSERT_TRUE(audio.audio);
  EXPECT_EQ(audio.audio->at, 6 - 16) << "a lap of the loop back";
  EXPECT_FALSE(audio.group);
}

}  // namespace
