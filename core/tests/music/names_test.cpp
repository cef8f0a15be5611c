#include "core/src/music/names.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using namespace vorn_core::music;
using P = std::vector<double>;

TEST(MusicNames, NoteNames) {
  EXPECT_EQ(note_name(60), "C4");
  EXPECT_EQ(note_name(61), "C♯4");
  EXPECT_EQ(note_name(0), "C-1");
  EXPECT_EQ(note_name(-1), "B-2");
  EXPECT_EQ(note_name(127), "G9");
  EXPECT_FALSE(note_name(60.5));
  EXPECT_FALSE(note_name(NAN));
  EXPECT_FALSE(note_name(INFINITY));
}

// Every row of the shape table, rooted on C with C lowest.
TEST(MusicNames, ShapeTable) {
  struct Row {
    P intervals;
    const char* name;
  };
  const Row rows[] = {
      {{0, 4, 7}, "C"},          {{0, 3, 7}, "Cm"},           {{0, 3, 6}, "Cdim"},        {{0, 4, 8}, "Caug"},
      {{0, 5, 7}, "Csus4"},      {{0, 2, 7}, "Csus2"},        {{0, 4, 10}, "C7"},         {{0, 3, 10}, "Cm7"},
      {{0, 4, 11}, "Cmaj7"},     {{0, 4, 7, 10}, "C7"},       {{0, 4, 7, 11}, "Cmaj7"},   {{0, 3, 7, 10}, "Cm7"},
      {{0, 3, 7, 11}, "CmMaj7"}, {{0, 3, 6, 10}, "Cm7♭5"},    {{0, 3, 6, 9}, "Cdim7"},    {{0, 4, 7, 9}, "C6"},
      {{0, 3, 7, 9}, "Cm6"},     {{0, 2, 4, 7}, "Cadd9"},     {{0, 2, 3, 7}, "Cmadd9"},   {{0, 2, 4, 7, 10}, "C9"},
      {{0, 2, 4, 7, 11}, "Cmaj9"}, {{0, 2, 3, 7, 10}, "Cm9"},
  };
  for (const auto& r : rows) {
    P pitches;
    for (const double i : r.intervals) pitches.push_back(48 + i);
    EXPECT_EQ(chord_name_with_bass(pitches), r.name);
  }
}

TEST(MusicNames, ChordNamesWithBass) {
  EXPECT_EQ(chord_name_with_bass(P{64, 67, 72}), "C/E");
  EXPECT_EQ(chord_name_with_bass(P{60, 64, 67}), "C");
  EXPECT_EQ(chord_name_with_bass(P{67, 60, 76, 64}), "C");  // order does not matter, repeats collapse
  // C6 and Am7 are the same set: with A lowest it is Am7; with E lowest the earlier row wins.
  EXPECT_EQ(chord_name_with_bass(P{57, 60, 64, 67}), "Am7");
  EXPECT_EQ(chord_name_with_bass(P{64, 67, 69, 72}), "Am7/E");
  EXPECT_FALSE(chord_name_with_bass(P{60, 61, 62}));
  EXPECT_FALSE(chord_name_with_bass(P{60, 72, 64}));
  EXPECT_FALSE(chord_name_with_bass(P{60, NAN, 64, 67}));
  // Pitches between keys have no name, even in a triad's shape.
  EXPECT_FALSE(chord_name_with_bass(P{60.5, 64.5, 67.5}));
}

TEST(MusicNames, SoundingNames) {
  EXPECT_EQ(sounding_name(P{}), "");
  EXPECT_EQ(sounding_name(P{60, 61, 62}), "D4");
  EXPECT_EQ(sounding_name(P{64, 67, 72}), "C/E");
  EXPECT_EQ(sounding_name(P{60, 64}), "E4");
  EXPECT_FALSE(sounding_name(P{60.5, 64.5, 67.5}));
}

}  // namespace
