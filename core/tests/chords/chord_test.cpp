/*
 * Checks how a pressed key and a Spec become a chord, and how a chord is named. The first tests go
 * through chord(), which picks the notes from the key, scale, extensions and voicing. The suffix
 * tests fill a Chord by hand instead, so that forms() is tested apart from note building. The last
 * one unpacks the fixed-size FaceChord into a Chord.
 */
#include "core/src/chords/chord.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vorn_core::chords;
using Midis = std::vector<std::uint8_t>;
using Forms = std::vector<std::string>;

// Fields not passed keep their defaults, so no chord kind is chosen by hand. In these tests mode 0
// is a major key, 1 a minor key and 2 no key; tonic counts semitones from C.
Spec key_of(std::uint8_t mode, std::uint8_t tonic, std::uint8_t extensions = 0) {
  Spec s;
  s.mode = mode;
  s.tonic = tonic;
  s.extensions = extensions;
  return s;
}

TEST(Chord, NoKeyNeedsAnExtension) {
  EXPECT_FALSE(chord(60, key_of(2, 0)));
  // Without a key the triad is major and the seventh is 10 semitones up: 60 + 10 = 70.
  const auto c = chord(60, key_of(2, 0, seven));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->midis, (Midis{60, 64, 67, 70}));
  EXPECT_EQ(c->kind, 0);
  EXPECT_EQ(c->forms(), (Forms{"C7"}));
}

TEST(Chord, DiatonicDegreeAtOrBelowTheKey) {
  // 63 is not in C major, so it falls to 62 and gives the same D minor chord.
  for (const int key : {62, 63}) {
    const auto c = chord(static_cast<std::uint8_t>(key), key_of(0, 0));
    EXPECT_EQ(c->midis, (Midis{62, 65, 69})) << key;
    EXPECT_EQ(c->kind, 1);
    EXPECT_EQ(c->root, 62);
  }
  const auto b7 = chord(71, key_of(0, 0, seven));
  // Thirds are stacked from the scale: B, D, F and A. A lies 10 semitones above B, which makes the
  // chord half-diminished.
  EXPECT_EQ(b7->midis, (Midis{71, 74, 77, 81}));
  EXPECT_EQ(b7->kind, 3);
  EXPECT_EQ(b7->forms(), (Forms{"Bø7"}));

  const auto b9 = chord(71, key_of(0, 0, nine));
  // The ninth is a scale tone too: the C above B is 13 semitones up, hence the flat ninth.
  EXPECT_EQ(b9->intervals, (std::vector<std::int32_t>{0, 3, 6, 13}));
  EXPECT_EQ(b9->forms(), (Forms{"B°(♭9)"}));

  const auto am = chord(57, key_of(1, 9, six));
  // In A minor the sixth is F, 8 semitones above A, and is named as a flat thirteenth.
  EXPECT_EQ(am->intervals, (std::vector<std::int32_t>{0, 3, 7, 8}));
  EXPECT_EQ(am->forms(), (Forms{"Am(♭13)"}));

  // The major seventh is fixed, not a scale tone: D minor with 11 above.
  const auto dm = chord(62, key_of(0, 0, major_seventh));
  EXPECT_EQ(dm->intervals, (std::vector<std::int32_t>{0, 3, 7, 11}));
  EXPECT_EQ(dm->forms(), (Forms{"Dm(maj7)", "DmM7"}));
}

TEST(Chord, VoicingAndFolding) {
  Spec s;
  s.kind = 0;
  s.voicing = 1;
  // One step up moves the lowest note an octave higher: 60 becomes 72 and E is the bass.
  EXPECT_EQ(chord(60, s)->midis, (Midis{64, 67, 72}));
  // With a bass other than the root, the slash name comes first and the plain name after it.
  EXPECT_EQ(chord(60, s)->forms(), (Forms{"C/E", "C"}));
  s.voicing = -1;
  // One step down moves the top note an octave lower: 67 becomes 55.
  EXPECT_EQ(chord(60, s)->midis, (Midis{55, 60, 64}));
  s.voicing = -9;  // clamped to -4
  EXPECT_EQ(chord(60, s)->midis, chord(60, Spec{-4, 2, 0, 0, 0, false, false})->midis);
  // Low chords rise by octaves while the top stays on the keyboard.
  s.voicing = 0;
  // 5, 9 and 12 move up together by 24.
  EXPECT_EQ(chord(5, s)->midis, (Midis{29, 33, 36}));
  // High chords fold the other way: 120, 124 and 127 move down by 24.
  EXPECT_EQ(chord(120, s)->midis, (Midis{96, 100, 103}));
  // A chord too wide to fold keeps what lies in 0..127.
  s.extensions = nine;
  s.voicing = 4;
  const auto wide = chord(127, s);
  // The notes are unsigned bytes, so only the upper end needs a check.
  for (const auto m : wide->midis) EXPECT_LE(m, 127);
}

TEST(Chord, SpellingWithFlatsOrSharps) {
  Spec s;
  s.kind = 0;
  s.flats = true;
  EXPECT_EQ(chord(63, s)->forms(), (Forms{"E♭"}));
  s.flats = false;
  EXPECT_EQ(chord(63, s)->forms(), (Forms{"D♯"}));
}

// Every row of the five suffix tables, on a root of C with C lowest.
TEST(Chord, SuffixTables) {
  struct Row {
    std::uint8_t kind;
    std::vector<std::int32_t> intervals;
    Forms forms;
  };
  // Rows with several extensions fix which one wins: 10 and 11 together give C7(M7) on a major
  // chord but plain Cm7 on a minor one.
  const Row rows[] = {
      {0, {0, 4, 7}, {"C"}},
      {0, {0, 4, 7, 14}, {"Cadd9"}},
      {0, {0, 4, 7, 11}, {"Cmaj7", "CM7"}},
      {0, {0, 4, 7, 11, 14}, {"Cmaj9", "CM9"}},
      {0, {0, 4, 7, 10}, {"C7"}},
      {0, {0, 4, 7, 10, 14}, {"C9"}},
      {0, {0, 4, 7, 9, 10, 11, 14}, {"C7(M7)"}},
      {0, {0, 4, 7, 10, 11}, {"C7(M7)"}},
      {0, {0, 4, 7, 9}, {"C6"}},
      {0, {0, 4, 7, 9, 14}, {"C6/9"}},
      {0, {0, 4, 7, 9, 11}, {"Cmaj7(13)", "CM7(13)"}},
      {0, {0, 4, 7, 9, 11, 14}, {"Cmaj13", "CM13"}},
      {0, {0, 4, 7, 9, 10}, {"C7(13)"}},
      {0, {0, 4, 7, 9, 10, 14}, {"C13"}},
      {1, {0, 3, 7}, {"Cm"}},
      {1, {0, 3, 7, 14}, {"Cm(add9)", "Cmadd9"}},
      {1, {0, 3, 7, 9, 11}, {"Cm(maj7)", "CmM7"}},
      {1, {0, 3, 7, 11, 14}, {"Cm(maj9)", "CmM9"}},
      {1, {0, 3, 7, 10, 11}, {"Cm7"}},
      {1, {0, 3, 7, 10, 14}, {"Cm9"}},
      {1, {0, 3, 7, 9}, {"Cm6"}},
      {1, {0, 3, 7, 9, 14}, {"Cm6/9"}},
      {1, {0, 3, 7, 9, 10, 11}, {"Cm7(13)"}},
      {1, {0, 3, 7, 9, 10, 14}, {"Cm13"}},
      {2, {0, 5, 7}, {"Csus4"}},
      {2, {0, 5, 7, 14}, {"Csus4(add9)", "Csus4add9"}},
      {2, {0, 5, 7, 9, 11, 14}, {"Cmaj7sus4", "CM7sus4"}},
      {2, {0, 5, 7, 9, 10, 11}, {"C7sus4"}},
      {2, {0, 5, 7, 10, 14}, {"C9sus4"}},
      {2, {0, 5, 7, 9, 14}, {"C6sus4"}},
      {3, {0, 3, 6}, {"C°"}},
      {3, {0, 3, 6, 14}, {"C°(add9)", "C°add9"}},
      {3, {0, 3, 6, 11, 14}, {"C°(maj7)", "C°M7"}},
      {3, {0, 3, 6, 10, 11}, {"Cø7"}},
      {3, {0, 3, 6, 10, 14}, {"Cø9"}},
      {3, {0, 3, 6, 9, 10}, {"C°7"}},
      {3, {0, 3, 6, 9, 14}, {"C°9"}},
      {4, {0, 4, 8}, {"C+"}},
      {4, {0, 4, 8, 11}, {"C+(maj7)", "C+M7"}},
      {4, {0, 4, 8, 10, 11}, {"C+7"}},
      // Alterations: a flat ninth and a flat thirteenth, the latter not on augmented chords.
      {0, {0, 1, 4, 7, 8}, {"C(♭9)(♭13)"}},
  };
  for (const auto& r : rows) {
    Chord c;
    c.kind = r.kind;
    c.intervals = r.intervals;
    c.root = 60;
    // A single note equal to the root is enough here, since it makes C the bass and no slash is
    // added.
    c.midis = {60};
    EXPECT_EQ(c.forms(), r.forms) << r.forms.front();
  }
  // A bass other than the root gives three candidates when the suffixes differ.
  Chord c;
  c.kind = 0;
  c.intervals = {0, 4, 7, 11};
  c.root = 60;
  c.midis = {64, 67, 71, 72};
  // Both spellings come with the bass, then the second one without it. With a single suffix the
  // list has two names, as for C/E above.
  EXPECT_EQ(c.forms(), (Forms{"Cmaj7/E", "CM7/E", "CM7"}));
}

TEST(Chord, FaceChordRoundTrip) {
  FaceChord f;
  // Only the first count notes are valid, so 99 must not appear in the chord.
  f.notes = {60, 64, 67, 99};
  f.count = 3;
  // Bit n stands for an interval of n semitones: bits 0, 4 and 7 unpack to {0, 4, 7}.
  f.intervals = 1u | (1u << 4) | (1u << 7);
  f.root = 0;
  f.kind = 9;  // unknown kinds read as major
  const Chord c = f.chord();
  EXPECT_EQ(c.midis, (Midis{60, 64, 67}));
  EXPECT_EQ(c.intervals, (std::vector<std::int32_t>{0, 4, 7}));
  EXPECT_EQ(c.kind, 0);
}

}  // namespace
