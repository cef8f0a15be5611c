/*
 * Converts looper documents into their public loop form and checks what is raised, cut, dropped or
 * refused on the way. The version rises when drums need it, lists by track are cut to the track
 * count, and racks without units disappear. Instrument names go from UTF-16 to UTF-8, which is
 * where the conversion can fail. The other tests call value(), which throws on such a failure and
 * so fails them.
 */
#include "core/src/song_control/public_document.h"

#include <gtest/gtest.h>

namespace sc = vorn_core::song_control;
namespace lf = vorn_core::loop_format;
using vorn_core::looper::Document;

namespace {

TEST(PublicDocument, ADrumMachineNeedsVersionFour) {
  // Drums lift the version to at least 4 but never lower it: 2 becomes 4, 6 stays 6, and without
  // drums 2 stays 2.
  const std::pair<std::uint8_t, bool> cases[] = {{2, true}, {6, true}, {2, false}};
  const std::uint8_t want[] = {4, 6, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    Document d;
    d.version = cases[i].first;
    if (cases[i].second) d.drums = std::optional(vorn_core::drum_machine::DrumMachine{});
    auto loop = sc::public_document(d).value();
    EXPECT_EQ(loop.version, want[i]);
    EXPECT_EQ(loop.drums.has_value(), cases[i].second);
  }
}

TEST(PublicDocument, CopiesTheViewAndCutsItToTheTrackCount) {
  Document d;
  d.length = 16;
  d.end_set = true;
  d.cycle = lf::Span{4, 8};
  d.tracks = 2;
  // The lists by track hold three entries while tracks is 2, so the third entry of each must be
  // gone from the result.
  d.muted = {true, false, true};
  d.soloed = {false, true, false};
  d.quantize = {0.25, 0.5, 1};
  d.kinds = {lf::TrackKind::Midi, lf::TrackKind::Audio, lf::TrackKind::Midi};
  d.instruments = {u"piano", std::nullopt, u"\U0001F3B9"};
  d.names = {std::nullopt, std::nullopt, "third"};
  lf::Layer layer;
  layer.track = 1;
  layer.notes.push_back(lf::LoopNote{1, 0, 1, 60, 0.8, std::nullopt});
  d.layers = {layer};
  auto loop = sc::public_document(d).value();
  EXPECT_EQ(loop.length, 16);
  EXPECT_TRUE(loop.end_set);
  EXPECT_EQ(loop.cycle, (lf::Span{4, 8}));
  EXPECT_EQ(loop.tracks, 2u);
  EXPECT_EQ(loop.muted, (std::vector<bool>{true, false}));
  EXPECT_EQ(loop.quantize, (std::vector<double>{0.25, 0.5}));
  EXPECT_EQ(loop.instruments, (std::vector<std::optional<std::string>>{"piano", std::nullopt}));
  EXPECT_FALSE(loop.names);  // no name left within the two tracks
  EXPECT_EQ(loop.layers, d.layers);
  EXPECT_FALSE(loop.racks);
}

TEST(PublicDocument, ALoneSurrogateFailsTheDocument) {
  // Covers both halves of a surrogate pair: a high one with nothing after it and a low one with
  // nothing before it. The z also ends the hex escape, as it is no hex digit.
  for (std::u16string id : {std::u16string(u"a\xD83D"), std::u16string(u"\xDC00z")}) {
    Document d;
    d.instruments = {u"piano", id};
    EXPECT_EQ(sc::public_document(d).error(), "The instrument name is not valid Unicode.");
  }
}

TEST(PublicDocument, RacksStayOnlyWhenTheyHoldSomething) {
  Document d;
  lf::SongRacks empty;
  // A master rack that exists but has no units counts as nothing.
  empty.master = lf::Rack{};
  d.racks = std::optional(empty);
  EXPECT_FALSE(sc::public_document(d).value().racks);
  lf::SongRacks one = empty;
  one.drums = lf::Rack{};
  one.drums->units.push_back(lf::RackUnit{"eq", "u1", true, {}, {}});
  d.racks = std::optional(one);
  // Once one rack holds a unit the whole set is kept as it was, including the empty master rack.
  EXPECT_EQ(sc::public_document(d).value().racks, one);
}

}  // namespace
