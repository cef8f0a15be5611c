// The song copy's composition on a small two-track song with a drum machine:
// what the copy holds, and every refusal with its place in the arguments.
#include <gtest/gtest.h>

#include <string>

#include "base/src/json.h"
#include "core/src/drum_machine/document.h"
#include "core/src/drum_machine/model.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/sound.h"
#include "mcp/src/tools/sequence/compose.h"
#include "native-audio/src/automation/edit.h"

// Named: the test files of a component are built together.
namespace compose_test {

namespace json = vorn_base::json;
namespace dm = vorn_core::drum_machine;
using json::Value;
using vorn_mcp::tools::sequence::compose;

// A bad literal is recorded as a failure and gives a null Value, since ASSERT cannot be used in a
// function that returns one.
Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

// Made by the drum machine's own writer, so the result is already in the form that compose accepts
// for a new pattern.
Value pattern(std::uint16_t slot) { return dm::to_value(dm::Pattern::make(slot)); }

// Track 0's layer spans beats 8 to 16; track 1's 0 to 4.
Value reply() {
  // The input for these tests, built afresh on each call so that a test can change its copy. Only
  // the first note has a raw beat, and only track 0 is soloed, which gives clear_solos something
  // to clear. The mix and the tempo sit beside the document, not in it.
  Value r = parse(R"({
    "document": {"version": 6, "length": 16.0, "tracks": 2, "instruments": ["glass", "organ"],
      "muted": [false, false], "soloed": [true, false],
      "layers": [
        {"track": 0, "span": [8.0, 16.0], "trimmed": true, "notes": [
          {"id": 7, "beat": 8.0, "duration": 0.5, "midi": 60, "velocity": 0.8, "raw": 10.0},
          {"id": 8, "beat": 11.0, "duration": 3.0, "midi": 62, "velocity": 0.4},
          {"id": 9, "beat": 12.0, "duration": 1.0, "midi": 64, "velocity": 0.5}]},
        {"track": 1, "span": [0.0, 4.0], "notes": [{"id": 1, "beat": 1.0, "duration": 1.0, "midi": 50, "velocity": 1.0}]}]},
    "song_mix": {"mixer": {"track0": {"level": 0.5}, "track1": {"level": 0.7}}},
    "tempo": 96})");
  dm::DrumMachine machine;
  // Slot 0 is the only pattern stored. The tests below rely on that: slot 0 is taken, while 3 and
  // 9 are free.
  machine.store(dm::Pattern::make(0));
  machine.selected = 0;
  machine.strip.level = -1.5;  // a strip at its defaults is not written
  r["document"]["drums"] = dm::write_value(&machine);
  return r;
}

Value part(std::string_view text) { return parse(text); }

Value args(std::string_view text) { return parse(text); }

TEST(Compose, PartsBecomeNewLayersWithTheirNotesMoved) {
  // A bar is four beats. The three parts cover a copy with scaled velocity, a copy of track 0's
  // layer onto track 1 one bar later, and notes given outright.
  const Value a = args(R"({"bars": 2, "parts": [
      {"track": 0, "start_bar": 1, "bars": 1, "source_layer": 0, "velocity_scale": 2},
      {"track": 1, "start_bar": 2, "bars": 1, "source_layer": 0},
      {"track": 1, "start_bar": 1, "bars": 1, "notes": [{"beat": 3.5, "midi": 40, "duration": 2, "velocity": 0.25}]}]})");
  // Traced for the first part, which moves beat 8 to 0: velocity 0.8 times 2 is 1.6 and is held at
  // 1.0, while 0.4 becomes 0.8. The note from beat 11 lands on 3 and its length of 3.0 is cut to
  // 1.0, where the bar ends. The raw beat moves with its note, from 10.0 to 2.0.
  auto got = compose(reply(), a);
  ASSERT_TRUE(got) << got.error().message;
  const Value& doc = *got;
  // Without a source beat the copy starts at the layer's own span: its notes
  // at 8 and 11 are taken, the one at 12 (the window's end) is not.
  EXPECT_EQ(json::dump(doc["layers"][0]),
            R"({"track":0,"span":[0.0,4.0],"trimmed":true,"notes":[)"
            R"({"id":1,"beat":0.0,"duration":0.5,"midi":60,"velocity":1.0,"raw":2.0},)"
            R"({"id":2,"beat":3.0,"duration":1.0,"midi":62,"velocity":0.8}]})");
  // Ids are numbered afresh through the whole copy, not per layer: the first part takes 1 and 2,
  // so this one begins at 3. Its bar starts at beat 4, which moves the note from 8.0 to 4.0 and
  // its raw beat from 10.0 to 6.0.
  EXPECT_EQ(json::dump(doc["layers"][1]["notes"][0]["id"]), "3");
  EXPECT_EQ(json::dump(doc["layers"][1]["notes"][0]["beat"]), "4.0");
  EXPECT_EQ(json::dump(doc["layers"][1]["notes"][0]["raw"]), "6.0");
  // A given note is cut at the end of its part as well: starting at 3.5 with a length of 2, it
  // keeps 0.5. Its id is 5, after the four copied notes.
  EXPECT_EQ(json::dump(doc["layers"][2]["notes"]),
            R"([{"beat":3.5,"midi":40,"duration":0.5,"velocity":0.25,"id":5}])");
  EXPECT_EQ(doc["layers"].size(), 3u);
  // Two bars of four beats give 8.0, which replaces the stored length of 16.0, and the cycle is
  // set to the same range.
  EXPECT_EQ(json::dump(doc["length"]), "8.0");
  EXPECT_EQ(json::dump(doc["cycle"]), "[0.0,8.0]");
  EXPECT_EQ(doc["endSet"], true);
  // The reply's song_mix and tempo become the song's own mix and bpm members.
  EXPECT_EQ(json::dump(doc["mix"]), json::dump(reply()["song_mix"]));
  EXPECT_EQ(doc["bpm"], 96);
  // What the request does not touch stays as stored.
  EXPECT_EQ(json::dump(doc["soloed"]), "[true,false]");
  EXPECT_EQ(json::dump(doc["drums"]), json::dump(reply()["document"]["drums"]));
  // The version stays at 6 here; a request with automation raises it, as a later test shows.
  EXPECT_EQ(doc["version"], 6);
}

TEST(Compose, SongWideSettings) {
  // The smallest valid request, kept without its braces so that a test can append further members
  // before closing it.
  const std::string one = R"("bars": 1, "parts": [{"track": 0, "start_bar": 1, "bars": 1, "source_layer": 0}])";
  auto got = compose(reply(), args("{" + one + R"(, "track_names": ["A", null], "clear_solos": true, "levels_db": [-3, 0.5]})"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(json::dump((*got)["names"]), R"(["A",null])");
  // clear_solos acts on the tracks and, as the next line checks, on the drum strip too.
  EXPECT_EQ(json::dump((*got)["soloed"]), "[false,false]");
  EXPECT_EQ((*got)["drums"]["strip"]["solo"], false);
  // Levels are matched to tracks by position and replace the stored 0.5 and 0.7. The numbers come
  // out as they were given, with -3 still a whole number.
  EXPECT_EQ(json::dump((*got)["mix"]["mixer"]), R"({"track0":{"level":-3},"track1":{"level":0.5}})");

  // The drum level alone leaves the chain and mode as stored.
  got = compose(reply(), args("{" + one + R"(, "drums_db": -6})"));
  ASSERT_TRUE(got) << got.error().message;
  // The expected value is the stored drum machine with one number changed, so comparing the whole
  // of it shows that nothing else moved.
  Value drums = reply()["document"]["drums"];
  drums["strip"]["level"] = -6;
  EXPECT_TRUE(json::same((*got)["drums"], drums));
}

TEST(Compose, DrumChainsAndNewPatterns) {
  const std::string two = R"("bars": 2, "parts": [{"track": 0, "start_bar": 1, "bars": 2, "source_layer": 0}])";
  // One entry per bar: null for the first, slot 9 for the second. The reply has no slot 9, so the
  // pattern must come with the request.
  Value a = args("{" + two + R"(, "chain": [null, 9]})");
  a["patterns"] = Value::array({pattern(9)});
  auto got = compose(reply(), a);
  ASSERT_TRUE(got) << got.error().message;
  const Value& drums = (*got)["drums"];
  EXPECT_EQ(drums["mode"], "song");
  EXPECT_EQ(json::dump(drums["chain"]), "[null,9]");
  // The selection moves from the stored slot 0 to 9, the slot that the chain names.
  EXPECT_EQ(drums["selected"], 9);
  // The new pattern is added after the stored one, which stays although the chain does not use it.
  EXPECT_EQ(drums["patterns"].size(), 2u);
  EXPECT_TRUE(json::same(drums["patterns"][1], pattern(9)));
  // The drum machine's own reader must accept the result, so the copy can be loaded and not merely
  // compared.
  EXPECT_TRUE(dm::DrumMachine::read(drums));

  // A chain of nulls plays nothing new and keeps the selection.
  got = compose(reply(), args("{" + two + R"(, "chain": [null, null]})"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["drums"]["mode"], "song");
  // With no slot in the chain to select, the stored selection is left alone, though the mode still
  // becomes "song".
  EXPECT_EQ((*got)["drums"]["selected"], reply()["document"]["drums"]["selected"]);
}

TEST(Compose, AutomationEditsTheStoredLanes) {
  const std::string one = R"("bars": 1, "parts": [{"track": 0, "start_bar": 1, "bars": 1, "source_layer": 0}])";
  auto got = compose(reply(), args("{" + one + R"(, "automation": [{"kind": "fade_in", "strip": "master", "start": 0, "end": 2}]})"));
  ASSERT_TRUE(got) << got.error().message;
  // The stored document is version 6, and writing automation lanes lifts it to 8.
  EXPECT_EQ((*got)["version"], 8);
  const Value* lane = json::find(*json::find_object(*json::find_object(*got, "racks"), "volume"), "master");
  // An ASSERT, because the next line reads through the pointer.
  ASSERT_TRUE(lane != nullptr);
  EXPECT_GE(lane->size(), 2u);
  // The sanitizer for stored songs must still find racks in the result, which shows that the lane
  // is written in a form it keeps.
  EXPECT_TRUE(vorn_core::loop_format::sanitize_audio(*got, 6)->racks);

  // Lanes that all end empty take the racks member away.
  Value stored = reply();
  // Track 1's volume lane is the only one stored, so clearing it leaves nothing. The racks member
  // must then disappear, not stay behind as an empty object.
  stored["document"]["racks"] = parse(R"({"volume": {"track1": [[0.0, 1.0], [2.0, 0.5]]}})");
  got = compose(stored, args("{" + one + R"(, "automation": [{"kind": "clear_volume", "strip": "track1"}]})"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_FALSE(json::find(*got, "racks"));
}

TEST(Compose, TheNoteLimitCountsTheWholeCopy) {
  // The two sizes sit on either side of the limit: 65536 notes are accepted and one more is
  // refused.
  for (const std::size_t n : {std::size_t{65536}, std::size_t{65537}}) {
    Value r = reply();
    Value notes = Value::array();
    for (std::size_t i = 0; i < n; ++i) {
      Value note = Value::object();
      // Spreads the notes over the one-bar source window from 8 to 12. Since i stays below n, the
      // last one starts just short of 12, so none is left out of the copy and n is exactly the
      // number counted.
      note["beat"] = 8.0 + 4.0 * static_cast<double>(i) / static_cast<double>(n);
      note["duration"] = 0.001;
      note["midi"] = 60;
      note["velocity"] = 0.5;
      notes.push_back(std::move(note));
    }
    r["document"]["layers"][0]["notes"] = std::move(notes);
    auto got = compose(r, args(R"({"bars": 1, "parts": [{"track": 0, "start_bar": 1, "bars": 1, "source_layer": 0}]})"));
    if (n == 65536) {
      ASSERT_TRUE(got) << got.error().message;
      // The source notes have no ids, and numbering starts at 1, so the note at index 65535 gets
      // id 65536.
      EXPECT_EQ(json::dump((*got)["layers"][0]["notes"][65535]["id"]), "65536");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "Too many stored notes.");
      EXPECT_EQ(got.error().path.value_or(""), "$.parts[0]");
    }
  }
}

TEST(Compose, Refusals) {
  // One refusal per row. The arguments are the inside of an object, and the loop adds the braces.
  struct Case {
    std::string arguments;
    std::string message;
    std::string path;  // in "arguments"; empty for the message alone
    std::string change = "";  // what the reply's document differs in
  };
  // Kept without braces because two strings below wrap it into their own parts list.
  const std::string layer0 = R"("track": 0, "start_bar": 1, "bars": 1, "source_layer": 0)";
  const std::string one = R"("bars": 1, "parts": [{)" + layer0 + "}]";
  // The expected wording is taken from the racks reader itself, so the row using it checks that
  // compose passes the reason on, not how the reader phrases it. The unknown automation kind is
  // handled likewise.
  const std::string racks_error = vorn_core::loop_format::read_song_racks(parse(R"({"volume": 5})")).error();
  // Most rows differ from a valid request in one respect. With one bar and tracks 0 and 1, a start
  // bar of 2 or track 2 is already outside. A given note on beat 4 is refused because the end of a
  // part is not included. Slot 0 is not free because the reply stores it, and slot 3 is unknown
  // because neither the reply nor the request has it.
  const Case cases[] = {
      {one, "No song layers.", "", R"({"layers": {}})"},
      {one, "This tool supports MIDI and drum songs only.", "", R"({"layers": [{"track": 0, "audio": {"id": "a"}}]})"},
      {one, "Part outside the selected tracks or song length.", "$.parts[0]", R"({"instruments": null})"},
      {R"("bars": 1, "parts": [{"track": 0, "start_bar": 2, "bars": 1, "source_layer": 0}])",
       "Part outside the selected tracks or song length.", "$.parts[0]"},
      {R"("bars": 1, "parts": [{"track": 0, "bars": 1, "source_layer": 0}])",
       "Part outside the selected tracks or song length.", "$.parts[0]"},
      {R"("bars": 1, "parts": [{"track": 2, "start_bar": 1, "bars": 1, "source_layer": 0}])",
       "Part outside the selected tracks or song length.", "$.parts[0]"},
      {R"("bars": 1, "parts": [{"track": 0, "start_bar": 1, "bars": 1}])", "Specify notes or a source layer.", "$.parts[0]"},
      {R"("bars": 1, "parts": [{"track": 0, "start_bar": 1, "bars": 1, "source_layer": 0, "notes": []}])",
       "Specify notes or a source layer.", "$.parts[0]"},
      {R"("bars": 1, "parts": [{"track": 0, "start_bar": 1, "bars": 1, "source_beat": 0, "notes": []}])",
       "Specify notes or a source layer.", "$.parts[0]"},
      {R"("bars": 1, "parts": [{"track": 0, "start_bar": 1, "bars": 1, "source_layer": 2}])", "Unknown source layer.",
       "$.parts[0]"},
      {R"("bars": 1, "parts": [{"track": 0, "start_bar": 1, "bars": 1, "notes": {}}])", "Missing notes.", "$.parts[0]"},
      {R"("bars": 1, "parts": [{"track": 0, "start_bar": 1, "bars": 1, "notes": [{"beat": 4, "midi": 60, "duration": 1, "velocity": 1}]}])",
       "Note starts outside its part.", "$.parts[0]"},
      {R"("bars": 1, "parts": [{"track": 0, "start_bar": 1, "bars": 1, "source_layer": 0, "source_beat": 100}])",
       "No notes start in this source range.", "$.parts[0]"},
      {one + R"(, "track_names": ["A"])", "Give one name per track.", "$.track_names"},
      {one + R"(, "levels_db": [0, 0, 0])", "Missing track.", "$.levels_db"},
      {one + R"(, "drums_db": 0)", "Start from a song with a drum machine.", "", R"({"drums": null})"},
      {one + R"(, "patterns": [])", "New patterns require a bar chain.", "$.chain"},
      {one + R"(, "chain": [0, 0])", "Supply one slot per bar.", "$.chain"},
      {one + R"(, "chain": [0])", "Missing patterns.", "", R"({"drums": {"strip": {}}})"},
      {one + R"(, "chain": [0], "patterns": [{"slot": 0}])", "Use a free pattern slot.", "$.patterns"},
      {one + R"(, "chain": [0], "patterns": [{"slot": 300}])", "Invalid drum pattern.", ""},
      {one + R"(, "chain": [3])", "Unknown pattern slot.", "$.chain"},
      {one + R"(, "automation": [{"kind": "boom"}])",
       vorn_native_audio::automation::Edit::read(parse(R"({"kind": "boom"})")).error(), "$.automation[0]"},
      {one + R"(, "automation": [{"kind": "clear_volume", "strip": "track5"}])",
       "Choose a track in this song, drums or master.", "$.automation[0]"},
      {one + R"(, "automation": [])", "Invalid source racks: " + racks_error, "", R"({"racks": {"volume": 5}})"},
      // A stored note lacking a number the copy needs, and a reply holding a
      // non-object where a level is set below it: refused, never aborted.
      {one, "The editor could not preserve all the notes.", "",
       R"({"layers": [{"track": 0, "span": [8, 16], "notes": [{"beat": 8, "midi": 60, "velocity": 1}]}]})"},
      {one + R"(, "levels_db": [0])", "The arrangement is not a valid VORN song.", "", R"({"mix_in_reply": 5})"},
  };
  for (const Case& c : cases) {
    // Names the row in any failure, since the checks below are shared by the whole table.
    SCOPED_TRACE(c.arguments + " / " + c.change);
    Value r = reply();
    if (!c.change.empty()) {
      const Value change = parse(c.change);
      for (const auto& [key, value] : change.items()) {
        // The mix lives beside the document, so this one key is sent there. Any other key replaces
        // the whole document member of that name, as "layers" does.
        if (key == "mix_in_reply") r["song_mix"] = value;
        else r["document"][key] = value;
      }
    }
    auto got = compose(r, args("{" + c.arguments + "}"));
    // If a request is wrongly accepted, the message shows the first 300 characters of the song,
    // enough to tell what was made.
    ASSERT_FALSE(got) << json::dump(*got).substr(0, 300);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(got.error().path.value_or(""), c.path);
    // A refusal with a path always names "arguments" as its place; one without a path, such as a
    // fault in the stored song, must name no place either.
    EXPECT_EQ(got.error().in.value_or(""), c.path.empty() ? "" : "arguments");
  }

  // Only the canonical form of a new pattern: an extra member, or a whole
  // number written with a fraction where the pattern writes an integer.
  const std::string two = R"("bars": 1, "parts": [{)" + layer0 + R"(}], "chain": [9])";
  Value extra = pattern(9);
  extra["extra"] = 1;
  Value fraction = pattern(9);
  // 16.0 equals the pattern's own length as a number and is refused all the same: the written form
  // has to match, not just the value.
  fraction["length"] = 16.0;
  for (const Value& p : {extra, fraction}) {
    Value a = args("{" + two + "}");
    // Slot 9 is free and the chain uses it, so the form of the pattern is the only thing left to
    // refuse.
    a["patterns"] = Value::array({p});
    auto got = compose(reply(), a);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Use canonical VORN drum lanes without invalid or redundant fields.");
    EXPECT_EQ(got.error().path.value_or(""), "$.patterns");
  }
  // Two new patterns on one slot.
  Value a = args("{" + two + "}");
  // One such pattern is accepted in an earlier test. The second is refused because the first has
  // already taken slot 9, so new patterns are checked against one another as well as against the
  // stored ones.
  a["patterns"] = Value::array({pattern(9), pattern(9)});
  EXPECT_EQ(compose(reply(), a).error().message, "Use a free pattern slot.");
}

}  // namespace compose_test
