/*
 * Checks how chord settings and buttons are decoded from JSON and how a face's readout is written
 * back as JSON. The settings cases share one helper that parses a text and hands the value to the
 * reader, then compare decoded fields or the exact refusal text. The readout cases fill a Face by
 * hand and compare the complete output string, so key order and note spelling are pinned too.
 */
#include "core/src/chords/records.h"

#include <gtest/gtest.h>

#include <string>

#include "core/src/chords/chord.h"

namespace {

using namespace vorn_core::chords;
namespace json = vorn_base::json;

// The text has to be well-formed JSON: the parsed value is dereferenced after the expectation, so
// an error returned from here comes from read_settings.
vorn_base::Result<Settings> settings_of(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return read_settings(*v);
}

TEST(ChordRecords, EmptyObjectGivesTheDefaults) {
  auto s = settings_of("{}");
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, Settings{});
  EXPECT_EQ(text_form(*s),
            "Settings { shown: false, key_mode: false, root: 0, scale: \"chromatic\", performance: Chord, rate: "
            "Sixteenth, range: 1, pattern: 0, latch: false, low_octave: false }");
}

TEST(ChordRecords, SettingsDecodeEveryKey) {
  // The extra key `other` shows that an unknown key does not fail the decode.
  auto s = settings_of(R"({"shown":true,"keyMode":true,"root":14,"scale":"A Minor","performance":"harp",
    "rate":"1/16T","range":2,"pattern":7,"latch":true,"lowOctave":true,"other":[1]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->shown && s->key_mode && s->latch && s->low_octave);
  EXPECT_EQ(s->root, 14);
  EXPECT_EQ(s->performance, Performance::Harp);
  EXPECT_EQ(s->rate, Rate::SixteenthTriplet);
  EXPECT_EQ(s->range, 2);
  EXPECT_EQ(s->pattern, 7);
  // Root 14 comes back folded into one octave: 14 mod 12 = 2.
  EXPECT_EQ(s->key(), std::make_pair(true, std::uint8_t{2}));
  EXPECT_EQ(Settings{}.key(), std::make_pair(false, std::uint8_t{0}));
}

TEST(ChordRecords, SettingsRefusals) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Variant names are case-sensitive, and a float is refused for an integer field even when its
  // value is whole, as with 3.0.
  const Case cases[] = {
      {R"({"rate":"1/16t"})",
       "unknown variant `1/16t`, expected one of `1/8`, `1/8T`, `1/16`, `1/16T`, `1/32`"},
      {R"({"performance":"Chord"})",
       "unknown variant `Chord`, expected one of `chord`, `strum`, `slop`, `arp`, `pattern`, `harp`"},
      {R"({"root":300})", "invalid value: integer `300`, expected u8"},
      {R"({"root":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"range":3.0})", "invalid type: floating point `3.0`, expected u8"},
      {R"({"shown":1})", "invalid type: integer `1`, expected a boolean"},
      {R"([])", "invalid type: sequence, expected struct Settings"},
      {R"("x")", "invalid type: string \"x\", expected struct Settings"},
  };
  for (const auto& c : cases) {
    auto s = settings_of(c.json);
    ASSERT_FALSE(s) << c.json;
    EXPECT_EQ(s.error(), c.error) << c.json;
  }
}

TEST(ChordRecords, ButtonsByTheirTexts) {
  const char* texts[] = {"maj", "min", "sus", "dim", "6", "7", "M7", "9", "down", "up"};
  // The index doubles as the enum value, so the texts must stay in enum order with one entry for
  // each button.
  for (int i = 0; i < button_count; ++i) {
    auto b = read_button(json::Value(texts[i]));
    ASSERT_TRUE(b) << texts[i];
    EXPECT_EQ(static_cast<int>(*b), i);
    EXPECT_STREQ(text(*b), texts[i]);
  }
  EXPECT_STREQ(name(Button::Maj7), "Maj7");
  EXPECT_EQ(read_button(json::Value("Maj")).error(),
            "unknown variant `Maj`, expected one of `maj`, `min`, `sus`, `dim`, `6`, `7`, `M7`, `9`, `down`, `up`");
  EXPECT_FALSE(read_button(json::Value(4)));
}

TEST(ChordRecords, ReadoutWithoutAChordListsOnlyTheLitPlates) {
  Face face;
  // Bits 1, 5 and 9 are the enum positions of min, 7 and up in the button order tested above.
  face.plate = (1u << 1) | (1u << 5) | (1u << 9);
  EXPECT_EQ(write_readout(face.readout()), R"({"forms":[],"notes":[],"midis":[],"plate":["min","7","up"],"voicing":0})");
}

TEST(ChordRecords, ReadoutOfAChordSpellsItsNotes) {
  Spec spec;
  spec.kind = 1;
  spec.flats = true;
  spec.voicing = -1;
  const Chord c = *chord(63, spec);  // E♭ minor, B♭ below
  Face face;
  FaceChord fc;
  // Only the first `count` entries of `notes` are filled, so the count has to be set along with
  // them.
  for (std::size_t i = 0; i < c.midis.size(); ++i) fc.notes[i] = c.midis[i];
  fc.count = static_cast<std::uint8_t>(c.midis.size());
  for (const int i : c.intervals) fc.intervals |= 1u << i;
  fc.root = 3;
  fc.kind = 1;
  fc.flats = true;
  face.chord = fc;
  face.voicing = -1;
  // The voicing of -1 moves the top note 70 down to 58, which makes B♭ the lowest note and puts
  // the slash form first.
  EXPECT_EQ(write_readout(face.readout()),
            R"({"forms":["E♭m/B♭","E♭m"],"notes":["B♭","E♭","G♭"],"midis":[58,63,66],"plate":[],"voicing":-1})");
}

}  // namespace
