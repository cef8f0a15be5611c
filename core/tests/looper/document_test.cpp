// The document view: the three ends, playability, loop-end settling and the
// validation gate.
#include <gtest/gtest.h>

#include "core/src/looper/document.h"
#include "core/tests/looper/host.h"

namespace {

using namespace looper_test;

lp::Document doc(double length, std::vector<lf::LoopNote> notes) { return lp::Document(loop_of(length, std::move(notes))); }

TEST(LooperDocument, SpanlessLayerEndsAtItsNotesAndTheBar) {
  const lp::Document d = doc(64, {note(1, 1, 4.5)});  // ends at 5.5
  // The note ends at 1 + 4.5 = 5.5. The first two ends round that up to the next bar line, 8,
  // while music_end gives it unrounded.
  EXPECT_EQ(d.pattern_end(4), 8);
  EXPECT_EQ(d.midi_end(4), 8);
  EXPECT_EQ(d.music_end(4, false), 5.5);
}

TEST(LooperDocument, AFixedEndAnswersTheLengthUnlessTheLengthIsZero) {
  // The note runs to beat 41, well past the length, so an answer of 16 can come from the fixed end
  // alone.
  lp::Document d = doc(16, {note(1, 1, 40)});
  d.end_set = true;
  EXPECT_EQ(d.pattern_end(4), 16);
  EXPECT_EQ(d.midi_end(4), 16);
  EXPECT_EQ(d.music_end(4, true), 16);
}

TEST(LooperDocument, LoopingLayerReachesItsLoopEndWithinTheRepeatLimit) {
  lf::Layer l;
  l.notes = {note(1, 0, 1), note(2, 3, 1)};
  l.span = lf::Span{0, 4};
  // The loop end need not fall on a whole repeat: a span of 4 repeated up to 10 is two and a half
  // passes.
  l.loop_end = 10;
  EXPECT_EQ(lp::layer_reach(l), 10);
  // An excess this small over the span's end counts as no loop, so the reach falls back to 4.
  l.loop_end = 4.0000000001;
  EXPECT_EQ(lp::layer_reach(l), 4);
  l.loop_end = 4 + 4 * 257.0;  // 257 repeats: no loop (beyond 4096 too)
  EXPECT_EQ(lp::layer_reach(l), 4);
}

TEST(LooperDocument, OnlyTheActiveTakeCountsAndAMutedLayerStillBounces) {
  lp::Document d = doc(64, {note(1, 0, 2)});
  lf::Layer a = d.layers[0], b = d.layers[0], c = d.layers[0];
  // A shared group makes the three layers takes of one another. Take a would reach 30, so an
  // answer of 6 shows that it was ignored.
  a.group = b.group = c.group = 7;
  a.active = c.active = false;
  b.active = true;
  b.notes[0].duration = 6;
  a.notes[0].duration = 30;
  d.layers = {a, b, c};
  EXPECT_EQ(d.music_end(4, false), 6);
  d.muted[0] = true;
  EXPECT_EQ(d.music_end(4, true), 6);  // the muted material's reach, not the length
}

TEST(LooperDocument, PlayableWithLayersOrADrumBeat) {
  lp::Document d = doc(4, {});
  d.layers.clear();
  EXPECT_FALSE(d.playable());
  d.drums = lp::Boxed<vorn_core::drum_machine::DrumMachine>(vorn_core::drum_machine::DrumMachine{});
  EXPECT_FALSE(d.playable());  // an empty pattern has no beat
  // A layer without notes is enough to make the document playable.
  d.layers.push_back(lf::Layer{});
  EXPECT_TRUE(d.playable());
}

TEST(LooperDocument, ValidationKeepsExactInstrumentIdsAndRefusesWhatTheReaderRefuses) {
  lp::Document d = doc(8, {note(1, 0)});
  d.instruments[1] = std::u16string(u"piano\xD800");  // an unpaired surrogate no text carries
  auto ok = lp::validate_document(d, 6, true);
  ASSERT_TRUE(ok);
  // Checked before the line below dereferences the id. The comparison is on UTF-16 units, so
  // replacing the lone surrogate would fail it.
  ASSERT_TRUE(ok->instruments.size() > 1 && ok->instruments[1]);
  EXPECT_EQ(*ok->instruments[1], *d.instruments[1]);

  // The copy differs from the accepted document in its length alone, so the NaN is what gets it
  // refused.
  lp::Document bad = d;
  bad.length = std::nan("");
  EXPECT_FALSE(lp::validate_document(bad, 6, true));
}

TEST(LooperDocument, ValidationStampsADrumVersion) {
  lp::Document d = doc(8, {note(1, 0)});
  // A document with drums needs version 4 at least, so validation raises the 3.
  d.version = 3;
  d.drums = lp::Boxed<vorn_core::drum_machine::DrumMachine>(vorn_core::drum_machine::DrumMachine{});
  auto four = lp::validate_document(d, 6, true);
  ASSERT_TRUE(four);
  EXPECT_EQ(four->version, 4);
}

TEST(LooperDocument, SettlingAShortenedLoopEndShrinksADerivedLength) {
  lp::Document d = doc(12, {note(1, 1, 1)});
  d.layers[0].span = lf::Span{0, 4};
  d.layers[0].loop_end = 12.1;  // just past a bar line: settles back to 12
  const bool changed = d.settle_loop_ends(4);
  EXPECT_TRUE(changed);
  EXPECT_EQ(d.layers[0].loop_end, 12);
  d.end_set = true;
  // 8.1 settles back to 8. The call answers true because the layer changed, even though the length
  // did not.
  d.layers[0].loop_end = 8.1;
  d.length = 8;
  EXPECT_TRUE(d.settle_loop_ends(4));
  EXPECT_EQ(d.length, 8);  // a hand-set length never changes
}

}  // namespace
