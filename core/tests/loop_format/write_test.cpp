/*
 * Pins the JSON text that the compact writer produces for loop records: key order, omitted fields,
 * number formatting and null handling. Fixture records go through lf::to_text or lf::write_text,
 * and the result is compared with a literal or parsed back with J to look at single keys. A second
 * route builds a json::Value with lf::to_value and dumps it, and both routes must give the same
 * bytes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/tests/loop_format/fixtures.h"

using namespace loop_test;

TEST(LoopWrite, SmallLoopIsExact) {
  EXPECT_EQ(lf::to_text(small_loop()),
            R"({"version":2,"length":8.0,"layers":[{"track":0.0,"notes":[{"id":1.0,"beat":0.0,"duration":1.0,)"
            R"("midi":60.0,"velocity":0.5}]}],"muted":[false,false,false,false,false,false],)"
            R"("soloed":[false,false,false,false,false,false],"quantize":[0.0,0.0,0.0,0.0,0.0,0.0],)"
            R"("instruments":[null,null,null,null,null,null]})");
  // The string starts non-empty to show that write_text appends to its output; a null record
  // pointer adds the word null.
  std::string out = "x";
  lf::write_text(out, static_cast<const lf::LoopData*>(nullptr));
  EXPECT_EQ(out, "xnull");
}

TEST(LoopWrite, FullLoopListsEveryKeyInOrder) {
  EXPECT_EQ(keys_of(J(lf::to_text(full_loop()))), (std::vector<std::string>{"version", "length", "layers", "muted", "soloed", "quantize", "instruments",
                                            "cycle", "kinds", "sound", "drums", "tracks", "names", "racks",
                                            "endSet"}));
  EXPECT_EQ(keys_of(J(lf::to_text(full_loop().layers[0]))), (std::vector<std::string>{"track", "notes", "group", "take", "active", "span", "trimmed", "loopEnd"}));
  // Layer 0 above has no audio key, so this layer covers it. Its empty note list is still written
  // as [].
  const std::string layer = lf::to_text(full_loop().layers[2]);
  EXPECT_EQ(layer, R"({"track":2.0,"notes":[],"span":[0.0,8.0],"audio":{"id":"take-1","at":-2.0}})");
}

TEST(LoopWrite, OmissionRules) {
  lf::LoopData l = small_loop();
  // One kind that differs from midi is enough to write the whole list of six, the midi entries
  // included.
  l.kinds[4] = lf::TrackKind::Audio;
  l.tracks = 2;
  const json::Value v = J(lf::to_text(l));
  EXPECT_EQ(json::dump(*json::find(v, "kinds")), R"(["midi","midi","midi","midi","audio","midi"])");
  EXPECT_FALSE(json::find(v, "tracks"));
  EXPECT_FALSE(json::find(v, "endSet"));
  l.tracks = 5;
  EXPECT_EQ(json::find_u64(J(lf::to_text(l)), "tracks"), 5u);
  l.kinds.clear();  // an empty list counts as all MIDI
  EXPECT_FALSE(json::find(J(lf::to_text(l)), "kinds"));

  EXPECT_EQ(lf::to_text(field("a")), R"({"character":"a","axes":[0.5,0.25]})");
  lf::RackUnit u = unit("eq");
  EXPECT_EQ(lf::to_text(u), R"({"type":"eq","id":"eq","values":{"gain.db":1.5}})");
  // The on key appears when the unit is off, while values is written even when it is empty.
  u.on = false;
  u.values.clear();
  EXPECT_EQ(lf::to_text(u), R"({"type":"eq","id":"eq","on":false,"values":{}})");
  // An absent rack keeps its slot as null, so track indexes hold, and differs from a present rack
  // without units. The volume keys come out sorted, master before track1, although they are
  // inserted the other way round.
  lf::SongRacks racks;
  racks.tracks.resize(2);
  racks.tracks[1] = lf::Rack{};
  racks.volume["track1"] = {{0, 1}};
  racks.volume["master"] = {{0, 0.5}};
  EXPECT_EQ(lf::to_text(racks),
            R"({"volume":{"master":[[0.0,0.5]],"track1":[[0.0,1.0]]},"tracks":[null,{"units":[]}]})");
  EXPECT_EQ(lf::to_text(lf::RackStrip::for_track(2)), R"({"kind":"track","track":2})");
  EXPECT_EQ(lf::to_text(lf::RackStrip::master()), R"({"kind":"master"})");
  EXPECT_EQ(lf::to_text(lf::TrackSound{}), "{}");
  EXPECT_EQ(lf::to_text(lf::TrackControls{"vorn-piano", {}}), R"({"instrument":"vorn-piano","values":{}})");
}

// The value writer printed compactly is the compact writer, for every record.
TEST(LoopWrite, ValueWriterAgreesByteForByte) {
  const lf::LoopData l = full_loop();
  const auto same = [](const auto& record) {
    std::string text;
    lf::write_text(text, record);
    EXPECT_EQ(json::dump(lf::to_value(record)), text);
  };
  same(l);
  same(small_loop());
  same(l.layers[0]);
  same(l.layers[0].notes[0]);
  same(*l.layers[2].audio);
  same(*l.sound);
  same(l.sound->tracks[1]);
  same(*l.sound->tracks[1].attitude);
  same(*l.sound->tracks[0].controls);
  same(*l.racks);
  same(*l.racks->master);
  same(l.racks->master->units[0]);
  same(lf::RackStrip::for_track(7));
  same(lf::RackStrip::drums());
  lf::LoopData odd = small_loop();
  // JSON has no number for NaN or infinity, so both writers must put null. The quote and the
  // control character below make both of them escape a string.
  odd.length = std::numeric_limits<double>::quiet_NaN();
  odd.layers[0].notes[0].beat = -std::numeric_limits<double>::infinity();
  odd.instruments[0] = "quote \" and \x01";
  same(odd);
  EXPECT_NE(lf::to_text(odd).find(R"("length":null)"), std::string::npos);
  EXPECT_NE(lf::to_text(odd).find(R"("beat":null)"), std::string::npos);
  EXPECT_TRUE(json::is_null(*json::find(lf::to_value(odd), "length")));
}

TEST(LoopWrite, FloatTextsAreShortestAndReadBack) {
  // Each text has the fewest digits that read back to the same double, and whole values keep a
  // decimal point: 16.0, not 16.
  const std::pair<double, const char*> cases[] = {
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {16.0, "16.0"},
      {2.0 / 3 * 1000, "666.6666666666666"},
      {0.0001, "0.0001"},
      {123456789012.5, "123456789012.5"},
      {1e15 + 0.5, "1000000000000000.5"},
      {4095.999999999, "4095.999999999"},
      {0.1 + 0.2, "0.30000000000000004"},
      {7.0, "7.0"},
  };
  for (const auto& [v, repr] : cases) {
    lf::LoopNote n = note(1, v);
    const std::string text = lf::to_text(n);
    // The comma after the number pins its end, so 0.1 cannot match a longer text such as
    // 0.10000000000000001.
    EXPECT_NE(text.find(std::string("\"beat\":") + repr + ","), std::string::npos) << text;
  }
  // For very small and very large values just the number read back is compared, which leaves the
  // notation open.
  for (const double v : {1e-5, 4.940656458412466e-24, 1e300, -0.0, 5e-324, 9007199254740993.0, 1e16}) {
    const json::Value back = J(lf::to_text(note(1, v)));
    EXPECT_EQ(*json::find_f64(back, "beat"), v) << lf::to_text(note(1, v));
  }
}
