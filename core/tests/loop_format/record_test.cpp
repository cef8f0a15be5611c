/*
 * Checks how single records of a loop (field sounds, rack units, racks, song sounds and rack
 * strips) are read from JSON, and how records compare. Text goes through J() and then one read
 * function, which returns either the record or an error message. These readers are strict and
 * refuse a malformed record as a whole. The equality tests matter to the others, since the round
 * trips compare whole records with the same operators.
 */
#include <gtest/gtest.h>

#include "core/src/loop_format/sound.h"
#include "core/tests/loop_format/fixtures.h"

using namespace loop_test;

TEST(LoopRecords, GenericReaderTakesObjectsAndArrays) {
  // The unknown key x is skipped, while the absent parameters and own fall back to empty and
  // false.
  auto f = lf::read_field_sound(J(R"({"character":"warm","axes":[0.5,1],"x":1})"));
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(*f, field("warm", 0.5, 1));
  EXPECT_TRUE(f->parameters.empty());
  EXPECT_FALSE(f->own);
  // In array form position replaces the key: character, axes, parameters, own. Trailing elements
  // that have a default may be missing.
  EXPECT_EQ(lf::read_field_sound(J(R"(["warm",[0.5,1],{"a.b":2},true])")).value().parameters.at("a.b"), 2);
  EXPECT_EQ(lf::read_field_sound(J(R"(["warm",[0.5,1]])")).value(), field("warm", 0.5, 1));
  auto unit = lf::read_rack_unit(J(R"({"type":"eq","id":"a","values":{}})"));
  ASSERT_TRUE(unit);
  EXPECT_TRUE(unit->on);
  // A rack unit's array order is type, id, on, options, values. An option keeps its JSON value as
  // given, here an array, whereas the values are numbers.
  auto rack = lf::read_rack(J(R"({"units":[["eq","a",false,{"q":[1]},{"x.y":3}]]})"));
  ASSERT_TRUE(rack) << rack.error();
  EXPECT_FALSE(rack->edited);
  EXPECT_FALSE(rack->units[0].on);
  EXPECT_EQ(json::dump(rack->units[0].options[0].second), "[1]");
  auto sound = lf::read_song_sound(J(R"({"tracks":[{},{"controls":{"instrument":"p","values":{"k1":1}}}]})"));
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_EQ(sound->tracks.size(), 2u);
  EXPECT_EQ(lf::read_song_sound(J("{}")).value().tracks.size(), 0u);

  // Every record reads back what both writers wrote.
  const lf::LoopData full = full_loop();
  EXPECT_EQ(lf::read_song_sound(lf::to_value(*full.sound)).value(), *full.sound);
  EXPECT_EQ(lf::read_rack(lf::to_value(*full.racks->master)).value(), *full.racks->master);
  // to_value and to_text are separate writers, so both have to produce what the reader accepts.
  EXPECT_EQ(lf::read_track_sound(J(lf::to_text(full.sound->tracks[1]))).value(), full.sound->tracks[1]);
}

TEST(LoopRecords, GenericReaderRefuses) {
  // Optional means the key may be absent, not null: own with null is refused. The repeated key
  // gets this far only because J() keeps repeats.
  const char* fields[] = {
      R"({"axes":[0,0]})",                        // no character
      R"({"character":"a"})",                     // no axes
      R"({"character":"a","axes":[0,0,0]})",      // three axes
      R"({"character":"a","axes":[0,"x"]})",
      R"({"character":1,"axes":[0,0]})",
      R"({"character":"a","axes":[0,0],"own":null})",
      R"({"character":"a","character":"b","axes":[0,0]})",  // a key twice
      R"(["a",[0,0],{},false,1])",                // a surplus element
      R"(["a"])",
      R"("a")",
  };
  for (const char* text : fields) EXPECT_FALSE(lf::read_field_sound(J(text))) << text;
  EXPECT_FALSE(lf::read_rack(J(R"({"name":"x"})")));  // no units
  EXPECT_FALSE(lf::read_rack_unit(J(R"({"type":"eq","id":"a"})")));  // no values
  EXPECT_FALSE(lf::read_track_controls(J(R"({"instrument":"p"})")));
  EXPECT_EQ(lf::read_field_sound(J(R"({"character":"a","character":"b","axes":[0,0]})")).error(),
            "duplicate field `character`");
}

TEST(LoopRecords, RackStripReader) {
  // The kind may be a name or its index, 0 to 2 for track, drums and master, and key order does
  // not matter. A track strip needs a whole, non-negative number, so 3.0 and -1 fail; the other
  // two kinds accept a missing or null track but no number.
  const std::pair<const char*, std::optional<lf::RackStrip>> cases[] = {
      {R"({"track":3,"kind":"track"})", lf::RackStrip::for_track(3)},
      {R"({"kind":"track","track":0})", lf::RackStrip::for_track(0)},
      {R"({"kind":0,"track":2})", lf::RackStrip::for_track(2)},
      {R"({"kind":"drums"})", lf::RackStrip::drums()},
      {R"({"kind":1,"track":null})", lf::RackStrip::drums()},
      {R"({"kind":2})", lf::RackStrip::master()},
      {R"(["track",4])", lf::RackStrip::for_track(4)},
      {R"(["master",null])", lf::RackStrip::master()},
      {R"({"kind":"track","track":3.0})", std::nullopt},
      {R"({"kind":"track","track":-1})", std::nullopt},
      {R"({"kind":"track"})", std::nullopt},
      {R"({"kind":"drums","track":1})", std::nullopt},
      {R"({"kind":"bus"})", std::nullopt},
      {R"({"kind":3})", std::nullopt},
      {R"({"kind":1.0})", std::nullopt},
      {R"({"track":1})", std::nullopt},
      {R"(["track",1,2])", std::nullopt},
      {R"("track")", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    const auto got = lf::read_rack_strip(J(text));
    EXPECT_EQ(got.has_value(), want.has_value()) << text;
    // A mismatch in has_value is already reported above, so this guard just avoids reading an
    // empty result.
    if (got && want) {
      EXPECT_EQ(*got, *want) << text;
    }
  }
}

TEST(LoopRecords, Equality) {
  lf::RackUnit a = unit("eq");
  a.options = {{"x", json::Value(1)}, {"y", json::Value("z")}};
  lf::RackUnit b = a;
  // Both units hold the same pairs in another order, so a comparison element by element would call
  // them different.
  std::swap(b.options[0], b.options[1]);
  EXPECT_EQ(a, b);  // options compare as a set
  b.options[0].second = json::Value("w");
  EXPECT_NE(a, b);
  b = a;
  // b now holds a subset of a's options, which a check in one direction only could miss.
  b.options.pop_back();
  EXPECT_NE(a, b);
  lf::FieldSound f = field("a", 0.0, 1);
  // Negative zero equals zero as a number though its bits differ, so records must not be compared
  // as raw bytes.
  lf::FieldSound g = field("a", -0.0, 1);
  EXPECT_EQ(f, g);  // numerically
  g.own = true;
  EXPECT_NE(f, g);
  EXPECT_EQ(full_loop(), full_loop());
  lf::LoopData l = full_loop();
  // The change sits deep inside an optional, a rack, a unit and a map, so equality has to reach
  // through all of them.
  l.racks->master->units[0].values["gain.db"] = 2;
  EXPECT_NE(l, full_loop());
}
