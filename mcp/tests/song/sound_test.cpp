/*
 * Runs the get_song_sound tool on app files written for each case and checks both halves of its
 * answer, the structured values and the text for people. The tests cover how missing, odd and
 * out-of-range values are reported, how rack units are compared with the ones the Add menu makes,
 * and which files are refused with which message. The files have to be written before the tool is
 * called, as it finds them through the folder the fixture sets. The rack tests also compile a unit
 * themselves, to get the text a changed value should show.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "instrument/src/rack/unit.h"
#include "mcp/tests/racks.h"
#include "mcp/tests/song/fixture.h"

namespace vorn_mcp::tools::song::test {
namespace {

namespace rack = vorn_instrument::rack;

// Used both for the "plays" field and within the text, so the two must keep the same wording.
const std::string as_made = "the instrument as made (its own attitude and environment, if it has them)";

// A rack entry of the loop document for units given as {type, id, on, values}.
std::string rack_entry(const std::vector<rack::Unit>& units, std::string_view head = "") {
  Value list = Value::array();
  for (const rack::Unit& u : units) {
    Value unit = Value::object();
    unit["type"] = u.type;
    unit["id"] = u.id;
    unit["on"] = u.on;
    Value values = Value::object();
    for (const auto& [k, v] : u.values) values[k] = v;
    unit["values"] = std::move(values);
    list.push_back(std::move(unit));
  }
  // The head is raw JSON members placed before the units: "chain": "a" gives {"chain": "a",
  // "units": [...]}. The comma is added only when there is a head, since a leading one would not
  // parse.
  return "{" + std::string(head) + (head.empty() ? "" : ", ") + "\"units\": " + json::dump(list) + "}";
}

// A unit as the Add menu makes it, which is what the report measures changes against. An id is
// replaced only when one is given.
rack::Unit menu_unit(std::string_view type, std::string id = "") {
  auto made = rack::new_unit(type, {});
  EXPECT_TRUE(made) << type;
  if (!id.empty()) made->id = std::move(id);
  return *made;
}

using SongSound = SongTest;

TEST_F(SongSound, ReportsEachTrackFromTheAppsFiles) {
  struct Case {
    std::string name;
    std::optional<std::string> loop, settings;
    // Each row looks at different parts of the answer, so it brings its own check instead of an
    // expected value.
    std::function<void(const Output&)> check;
  };
  const std::vector<Case> cases = {
      {"no files", std::nullopt, std::nullopt,
       [&](const Output& out) {
         const Value& s = out.structured;
         EXPECT_EQ(s["song_open"], false);
         // Without a loop file the report still has one track, and glass is its instrument when
         // settings name none.
         ASSERT_EQ(s["tracks"].size(), 1u);
         const Value& t = s["tracks"][0];
         EXPECT_EQ(t["instrument"], "glass");
         EXPECT_EQ(t["muted"], false);
         EXPECT_EQ(t["plays"], as_made);
         EXPECT_EQ(json::dump(t["strip"]), R"({"level_db":0.0,"low_db":0.0,"mid_db":0.0,"high_db":0.0,"pan":0.0})");
         EXPECT_EQ(json::dump(s["master"]), R"({"level_db":0.0,"low_db":0.0,"mid_db":0.0,"high_db":0.0})");
         EXPECT_EQ(s["room_send"], 0.0);
         EXPECT_TRUE(s["song_environment"].is_null());
         EXPECT_TRUE(s["selected_instrument"].is_null());
         EXPECT_EQ(json::dump(s["output"]), R"({"makeup_db":1,"limiter_ceiling_dbtp":-1})");
         EXPECT_EQ(out.text, "No song is open in " + support.string() + " (no current-loop.json: a new, empty song).");
       }},
      {"settings select organ", std::nullopt, R"({"instrument": "organ"})",
       [](const Output& out) {
         EXPECT_EQ(out.structured["tracks"][0]["instrument"], "organ");
         EXPECT_EQ(out.structured["selected_instrument"], "organ");
       }},
      {"tracks 0", R"({"tracks": 0})", std::nullopt,
       [](const Output& out) { EXPECT_EQ(out.structured["tracks"].size(), 1u); }},
      {"tracks 9", R"({"tracks": 9})", std::nullopt,
       [](const Output& out) { EXPECT_EQ(out.structured["tracks"].size(), 6u); }},
      {"three tracks, two instruments", R"({"tracks": 3, "instruments": ["piano", "waves"]})",
       R"({"instrument": "organ"})",
       [](const Output& out) {
         const Value& t = out.structured["tracks"];
         ASSERT_EQ(t.size(), 3u);
         EXPECT_EQ(t[0]["instrument"], "piano");
         EXPECT_EQ(t[1]["instrument"], "waves");
         // The instruments list is one shorter than the track count, so the third track falls back
         // to the instrument selected in settings; the first two keep their own.
         EXPECT_EQ(t[2]["instrument"], "organ");
       }},
      {"a loop the reader refuses", R"({"tracks": 2.5, "layers": "none"})", std::nullopt,
       [](const Output& out) {
         // The song counts as open because the file is there, even with layers of the wrong type.
         // The count of 2.5 is cut to 2; in the rows above 0 is raised to 1 and 9 held at 6.
         EXPECT_EQ(out.structured["song_open"], true);
         EXPECT_EQ(out.structured["tracks"].size(), 2u);
       }},
      {"strips clamped, a string is 0, mute by track", R"({"tracks": 2, "muted": [true]})",
       R"({"mixer": {"track0": {"level": 20, "pan": -3, "low": "4"}, "master": {"level": -3.5, "high": 30}}})",
       [](const Output& out) {
         const Value& t = out.structured["tracks"];
         // Level 20 is held at 6, pan -3 at -1, and low "4" counts as 0 because a text is not read
         // as a number.
         EXPECT_EQ(json::dump(t[0]["strip"]), R"({"level_db":6.0,"low_db":0.0,"mid_db":0.0,"high_db":0.0,"pan":-1.0})");
         EXPECT_EQ(t[0]["muted"], true);
         // The muted list has one entry for two tracks; a track beyond its end is not muted.
         EXPECT_EQ(t[1]["muted"], false);
         // The master's high of 30 is held at 12, and its level of -3.5 is in range and passes
         // unchanged.
         EXPECT_TRUE(out.text.find(". Master: level -3.5 dB, low +0.0, mid +0.0, high +12.0; room send 0.00.") !=
                     std::string::npos)
             << out.text;
       }},
      {"controls for another instrument", R"({"tracks": 2, "instruments": ["glass", "organ"], "sound": {"tracks": [
          {"controls": {"instrument": "organ", "values": {"k1": 0.5}}},
          {"controls": {"instrument": "organ", "values": {"k1": 0.25}}}]}})",
       std::nullopt,
       [](const Output& out) {
         // Knob values belong to one instrument. Track 1 plays glass but its controls name organ,
         // so they are not reported; track 2 plays organ and keeps its own.
         EXPECT_TRUE(out.structured["tracks"][0]["controls"].is_null());
         EXPECT_EQ(json::dump(out.structured["tracks"][1]["controls"]), R"({"k1":0.25})");
       }},
      {"an empty rack, a song environment without character",
       R"({"tracks": 1, "racks": {"tracks": [{"units": []}]}, "sound": {"environment": {"axes": [0.1, 0.2]}}})",
       R"({"reverb": 0.25})",
       [](const Output& out) {
         // A rack without units is reported as no rack, in the values and in the text alike.
         EXPECT_TRUE(out.structured["tracks"][0]["rack"].is_null());
         EXPECT_EQ(out.text.find("effects rack"), std::string::npos);
         // Without a character the text calls the environment null, while the structured part
         // still passes on the object as found.
         EXPECT_TRUE(out.text.ends_with("; room send 0.25; song environment null.")) << out.text;
         EXPECT_EQ(json::dump(out.structured["song_environment"]), R"({"axes":[0.1,0.2]})");
       }},
      {"a track's fields", R"({"tracks": 1, "sound": {"tracks": [{"attitude": {"character": "worn-cassette",
          "axes": [0.5, 0.5]}}]}})",
       std::nullopt,
       [](const Output& out) {
         const Value& t = out.structured["tracks"][0];
         // The report fills in own and parameters, which the loop file left out.
         EXPECT_EQ(json::dump(t["attitude"]),
                   R"({"character":"worn-cassette","own":false,"axes":[0.5,0.5],"parameters":{}})");
         EXPECT_TRUE(t["environment"].is_null());
         EXPECT_TRUE(t["plays"].get<std::string>().starts_with("the character worn-cassette ")) << t["plays"];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files(c.loop, c.settings);
    c.check(ok(get_song_sound, "{}"));
  }
}

// Track 1 has an untouched unit, track 2 a named chain with edits, track 3 a rack over the budget,
// and the master a unit of a type with no face.
TEST_F(SongSound, RacksAgainstTheAddMenusUnits) {
  // Chorus feedback sits at 0 and reverb size at 0.3 in the Add menu.
  rack::Unit delay = menu_unit("delay");
  rack::Unit edited = menu_unit("chorus");
  ASSERT_EQ(edited.values.at("feedback"), 0.0);
  // Far below what counts as a change: the report must still show nothing changed for this unit.
  edited.values["feedback"] = 5e-10;
  rack::Unit plate = menu_unit("reverb");
  ASSERT_EQ(plate.values.at("size"), 0.3);
  plate.values["size"] = 0.333333333;
  plate.on = false;
  // Compiled only to reach the size parameter's display, which turns a value into the text the app
  // shows.
  auto compiled = rack::compile_rack(std::vector{plate});
  ASSERT_TRUE(compiled) << compiled.error();
  // Points into compiled, so compiled has to live until the comparison that uses it.
  const rack::ParamInfo* other = nullptr;
  for (const auto& p : compiled->units[0].params) {
    if (p.key == "size") other = &p;
  }
  ASSERT_TRUE(other != nullptr);
  std::vector<rack::Unit> heavy = vorn_mcp::test::over_budget();
  rack::Unit faceless = menu_unit("width", "odd");
  // Set after the unit is made, because the menu could not make one of this type.
  faceless.type = "wobble";

  const std::string racks = "{\"tracks\": [" + rack_entry({delay}) + ", " +
                            rack_entry({edited, plate}, R"("chain": "tape-echo", "name": "Tape echo", "edited": true)") +
                            ", " + rack_entry(heavy) + "], \"master\": " + rack_entry({faceless}) + "}";
  files(R"({"tracks": 3, "racks": )" + racks + "}", std::nullopt);
  const Output out = ok(get_song_sound, "{}");
  const Value& t = out.structured["tracks"];

  EXPECT_EQ(json::dump(t[0]["rack"]["units"][0]["changed"]), "{}");
  EXPECT_FALSE(json::find(t[0]["rack"], "problem"));

  const Value& named = t[1]["rack"];
  EXPECT_EQ(named["chain"], "tape-echo");
  EXPECT_EQ(named["edited"], true);
  EXPECT_EQ(json::dump(named["units"][0]["changed"]), "{}");
  const Value& changed = named["units"][1]["changed"];
  // The value is rounded to 0.3333, but the shown text is made from the full 0.333333333.
  EXPECT_EQ(json::dump(changed), R"({"size":{"value":0.3333,"shows":")" + other->display.text(0.333333333) + "\"}}");
  EXPECT_EQ(named["units"][1]["on"], false);
  const std::string delay_name(rack::face("chorus")->label), plate_name(rack::face("reverb")->label);
  EXPECT_NE(out.text.find("Track 2 (glass): " + as_made + "; effects rack Tape echo, edited: " + delay_name + ", " +
                          plate_name + " (off)"),
            std::string::npos)
      << out.text;

  // A rack that cannot run is still listed unit by unit, with the reason beside it.
  EXPECT_TRUE(json::as_str(t[2]["rack"]["problem"])) << json::dump(t[2]["rack"]);
  for (const Value& u : t[2]["rack"]["units"]) EXPECT_EQ(json::dump(u["changed"]), "{}");

  // With no face to take a label from, the unit's type serves as its name.
  EXPECT_EQ(out.structured["master_rack"]["units"][0]["name"], "wobble");
  EXPECT_TRUE(out.text.ends_with("; master rack wobble.")) << out.text;
  EXPECT_TRUE(out.structured["drums_rack"].is_null());
}

TEST_F(SongSound, FileFailures) {
  // Over the desktop writers' limit: refused before settings.json is looked at.
  files(std::string(file_limit + 1, ' '), "not json");
  auto e = refused(get_song_sound, Value::object());
  // The limit is 16 * 1024 * 1024 bytes and this file is one byte over.
  EXPECT_EQ(e.message, (support / "current-loop.json").string() + ": larger than 16777216 bytes");

  files(std::nullopt, "{\"a\": ");
  e = refused(get_song_sound, Value::object());
  EXPECT_TRUE(e.message.starts_with((support / "settings.json").string() + " is not readable JSON: ")) << e.message;

  files("{}", std::nullopt);
  // The target is valid JSON, so the link itself is the only ground for refusal. The files() call
  // before it cleared settings.json, which leaves the name free for the link.
  library::test::put(outside / "elsewhere.json", "{}");
  ASSERT_EQ(::symlink((outside / "elsewhere.json").c_str(), (support / "settings.json").c_str()), 0);
  e = refused(get_song_sound, Value::object());
  EXPECT_EQ(e.message, (support / "settings.json").string() +
                           " is a symbolic link; the server does not read or write through links");

  // A file exactly at the limit is read.
  files("{}" + std::string(file_limit - 2, ' '), std::nullopt);
  // Two bytes of JSON and file_limit - 2 spaces make exactly the limit. files() has also removed
  // the link, so the missing settings file is no longer an error.
  EXPECT_EQ(ok(get_song_sound, "{}").structured["song_open"], true);
}

// Text that does not parse counts as having neither field, so callers need not parse it first.
TEST(SongWords, OwnFieldsOfATextThatIsNotJson) { EXPECT_EQ(own_fields("{"), std::make_pair(false, false)); }

}  // namespace
}  // namespace vorn_mcp::tools::song::test
