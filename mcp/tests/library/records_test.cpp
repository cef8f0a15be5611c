/*
 * Checks the JSON records the server builds for instruments, characters, macros, the app's live
 * state and the app's listings. Many tests compare dumped text, so the order of keys and the way
 * numbers are written count as well as the values. RecordsTest swaps in a seam that gives a chain
 * to a single instrument id, which lets one test compare records with and without a chain. The
 * live state tests write a status file into the library folder and read it back through
 * live_status.
 */
#include <gtest/gtest.h>

#include "instrument/src/chain/character.h"
#include "instrument/src/compile/instrument.h"
#include "mcp/src/library/info.h"
#include "mcp/src/library/status.h"
#include "mcp/tests/library/fixture.h"
#include "test-support/src/hostile_files.h"

namespace vorn_mcp::library::test {
namespace {

namespace chain = vorn_instrument::chain;

// A chain of two parts for instruments whose id is "chained".
const chain::CompiledChain& two_parts() {
  // Built once and kept for the life of the program, so the reference, and the pointer the seam
  // returns to it, stay valid.
  static const chain::CompiledChain c = [] {
    chain::CompiledChain out;
    chain::FieldInfo attitude;
    attitude.field = chain::Field::Attitude;
    attitude.name = "Tape";
    attitude.description = "worn";
    // "Warm" and "warm" differ in case alone. The instrument's word list merges them, while the
    // field's own record keeps the words as written here.
    attitude.words = {"Warm", "warm", "Bright"};
    attitude.x = 0.25;
    chain::FieldInfo environment;
    environment.field = chain::Field::Environment;
    environment.character = "big-hall";
    // Together with "warm" and "bright" these make eleven words, more than the limit of eight. The
    // list is full at "five", so "six" to "eight" and the tag "keys" drop out. "Ärger" shows that
    // lower-casing reaches beyond ASCII.
    environment.words = {"Ärger", "one", "two", "three", "four", "five", "six", "seven", "eight"};
    out.fields = {attitude, environment};
    out.cost = 12;
    return out;
  }();
  return c;
}

// Rebuilds the fakes after the base set-up with a changed chain lookup, and adds a helper that
// writes the app's status file.
struct RecordsTest : LibraryTest {
  void SetUp() override {
    LibraryTest::SetUp();
    Seam s = fake_seam();
    // A null pointer means the instrument has no chain. The record then has no fields and a null
    // for chain_units.
    s.chain_of = [](const vorn_instrument::compile::CompiledInstrument& i) -> const chain::CompiledChain* {
      return i.metadata.id == "chained" ? &two_parts() : nullptr;
    };
    fakes.reset();
    fakes.emplace(std::move(s));
  }
  void status(std::string_view text) const { put(dir / "library-status.json", text); }
};

TEST_F(RecordsTest, InfoWordsFieldsAndCost) {
  auto compiled = fake_compile(R"({"id": "chained", "name": "C", "tags": ["bright", "keys"]})");
  ASSERT_TRUE(compiled);
  // Macros and variations are added to the compiled result by hand, as the definition text above
  // has none.
  compiled->macros.push_back({"tone", "Tone", std::nullopt, std::nullopt, 0, 1, 0.5});
  compiled->variations.push_back({"soft", "Soft", {}, {}});
  const json::Value record = info(*compiled, true);
  // Lower-cased, distinct, at most eight, parts before tags.
  EXPECT_EQ(record["words"],
            json::Value::array({"warm", "bright", "ärger", "one", "two", "three", "four", "five"}));
  EXPECT_EQ(json::dump(record["fields"][0]),
            R"({"field":"attitude","name":"Tape","character":null,"description":"worn","words":["Warm","warm","Bright"],)"
            R"("axes":{"x":0.25,"y":0.5}})");
  EXPECT_EQ(record["fields"][1]["field"], "environment");
  // True because one of the chain's two parts is an Environment field; the instrument without a
  // chain gets false.
  EXPECT_EQ(record["own_environment"], true);
  EXPECT_EQ(record["builtin"], true);
  EXPECT_EQ(record["family"], "modal");
  EXPECT_EQ(json::dump(record["macros"]), R"([{"name":"tone","label":"Tone","min":0.0,"max":1.0,"default":0.5}])");
  EXPECT_EQ(json::dump(record["variations"]), R"([{"name":"soft","label":"Soft"}])");
  EXPECT_EQ(json::dump(record["cost"]), R"({"voice_units":7,"voice_budget":48,"chain_units":12,"chain_budget":160})");

  auto plain = fake_compile(R"({"id": "plain", "tags": ["Warm", "warm", "Bright", "bright", "keys"]})");
  // Without a chain the words come from the tags alone: five tags shrink to three once case is
  // ignored. The chain budget is still reported although nothing is spent.
  const json::Value bare = info(*plain, false);
  EXPECT_EQ(bare["words"], json::Value::array({"warm", "bright", "keys"}));
  EXPECT_EQ(bare["fields"], json::Value::array());
  EXPECT_EQ(bare["own_environment"], false);
  EXPECT_EQ(json::dump(bare["cost"]), R"({"voice_units":7,"voice_budget":48,"chain_units":null,"chain_budget":160})");
}

TEST_F(RecordsTest, MacroDescriptions) {
  // The last member of the readout selects the "exponential" curve. The macro itself still runs
  // from 0 to 1, and 20 to 20000 is just the range it is shown in.
  vorn_instrument::compile::MacroSpec knob{"cutoff", "Cutoff", std::nullopt, vorn_instrument::compile::MacroReadout{"", 20, 20000, true}, 0, 1, 0.25};
  EXPECT_EQ(json::dump(knob.describe()),
            R"({"name":"cutoff","label":"Cutoff","min":0.0,"max":1.0,"default":0.25,)"
            R"("readout":{"from":20.0,"to":20000.0,"unit":"","curve":"exponential"}})");
  // Poles and readout are optional, and a missing one is left out of the text instead of being
  // written as null.
  vorn_instrument::compile::MacroSpec pad{"x", "X", std::pair<std::string, std::string>{"dark", "bright"}, std::nullopt, 0, 1, 0};
  EXPECT_EQ(json::dump(pad.describe()),
            R"({"name":"x","label":"X","min":0.0,"max":1.0,"default":0.0,"poles":["dark","bright"]})");
}

TEST_F(RecordsTest, CharacterInfo) {
  const json::Value shipped = character_info(*chain::character("worn-cassette"), "shipped");
  EXPECT_EQ(shipped["id"], "worn-cassette");
  EXPECT_EQ(shipped["origin"], "shipped");
  EXPECT_EQ(shipped["status"], "valid");
  EXPECT_EQ(shipped["impulse_files"], json::Value::array());
  // Collects the keys as they come, so the check below covers their order as well as their
  // presence.
  std::vector<std::string> keys;
  for (const auto& [key, value] : shipped.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "origin", "status", "field", "name", "description", "words", "axes",
                                            "cost", "impulse_files"}));
  // Text that does not parse still yields a record, marked invalid and carrying the problem. The
  // path "$" points at the whole text.
  const json::Value broken = character_info("not json", "library");
  EXPECT_EQ(broken["status"], "invalid");
  EXPECT_EQ(broken["problem"]["in"], "character");
  EXPECT_EQ(broken["problem"]["path"], "$");
  EXPECT_EQ(broken["problem"]["details"]["kind"], "Json");
}

TEST_F(RecordsTest, LiveStatus) {
  const std::string none =
      "the app has not written its live state here (it has not run with this version, or it uses another library "
      "folder). Do not tell the person it is playing: ask them to look for it in the Sound panel, where one that "
      "cannot play says why";
  // The note is joined from three literals, and a space lost at a seam would change its length.
  ASSERT_EQ(none.size(), 232u);
  EXPECT_EQ(json::dump(live_status(dir, "keys")), json::dump(json::Value{{"known", false}, {"note", none}}));
  // With no status file there is no earlier state to report, so the answer after a write is the
  // same as the plain one.
  EXPECT_EQ(json::dump(live_after_write(dir, "keys")), json::dump(live_status(dir, "keys")));
  // The app writes the file by a rename: anything else there is no status.
  for (const auto kind : vorn_test::hostile_kinds) {
    // Each kind takes its turn at the path where the status file belongs. All must give the same
    // answer as a missing file.
    ASSERT_TRUE(vorn_test::place_hostile(dir / "library-status.json", kind));
    EXPECT_EQ(json::dump(live_status(dir, "keys")), json::dump(json::Value{{"known", false}, {"note", none}}))
        << vorn_test::hostile_name(kind);
  }
  // Clears the last of them, which need not be a plain file, so that status() can write an
  // ordinary one.
  fs::remove_all(dir / "library-status.json");

  struct Case {
    std::string file;
    std::string note_start;
  } cases[] = {
      {"{", "the app's live state file could not be read just now"},
      {R"({"format": "vorn.library-status/2", "instruments": [{"id": "keys", "state": "playing"}]})",
       "the app's live state is in a format this server does not read"},
      {"[1]", "the app's live state is in a format this server does not read"},
      {R"({"format": "vorn.library-status/1", "instruments": {"id": "keys"}})", "the app has not read this instrument yet"},
      {R"({"format": "vorn.library-status/1", "instruments": []})", "the app has not read this instrument yet"},
  };
  // Text that does not parse is reported as unreadable for the moment, and a different version or
  // a top-level array as an unknown format. With the right format, an "instruments" value that is
  // not a list counts as not having the instrument.
  for (const auto& c : cases) {
    status(c.file);
    const json::Value answer = live_status(dir, "keys");
    // Just "known" and "note" may appear, so no state from an unusable file gets through.
    EXPECT_EQ(answer.size(), 2u) << c.file;
    EXPECT_EQ(answer["known"], false);
    EXPECT_TRUE(answer["note"].get<std::string>().starts_with(c.note_start)) << c.file << " " << answer["note"];
  }

  // The number 7 is passed over because it is not an object. "keys" appears twice and the first
  // entry wins, giving "playing" and not "refused".
  status(R"({"format": "vorn.library-status/1", "written": 5, "instruments": [
      7, {"id": "keys", "state": "playing", "loaded": true, "reason": null, "errors": []},
      {"id": "keys", "state": "refused"}, {"id": "nostate"}, {"id": "caps", "state": "Playing"}]})");
  EXPECT_EQ(json::dump(live_status(dir, "keys")),
            R"({"known":true,"state":"playing","meaning":"loaded and playing in the app now","loaded":true,)"
            R"("reason":null,"errors":[],"written":5,"note":"as of when the app last wrote it ('written', ms since )"
            R"(1970); if the app is not running it may be out of date"})");
  // An entry without a state is still found. It reads as "unknown", and its missing "loaded"
  // becomes null.
  EXPECT_EQ(live_status(dir, "nostate")["state"], "unknown");
  EXPECT_EQ(live_status(dir, "nostate")["meaning"], "the app reported a state this server does not know");
  EXPECT_EQ(live_status(dir, "nostate")["loaded"], nullptr);
  // State names are matched with their case, so "Playing" is not "playing".
  EXPECT_EQ(live_status(dir, "caps")["meaning"], "the app reported a state this server does not know");
  // The status file was written before the change, so it cannot speak for the new version. The
  // state becomes "pending" and the old answer moves under "before".
  const json::Value after = live_after_write(dir, "keys");
  EXPECT_EQ(after["known"], false);
  EXPECT_EQ(after["state"], "pending");
  EXPECT_EQ(after["before"]["state"], "playing");
}

TEST_F(RecordsTest, AppListings) {
  EXPECT_EQ(json::dump(app_listing("piano")),
            R"({"shown":false,"name":null,"note":"not in the desktop app's Sound panel: anything naming 'piano' opens )"
            R"(on the stock Stock Piano (vorn-piano) near its sound; tell the person to pick Stock Piano",)"
            R"("opens_as":{"id":"vorn-piano","name":"Stock Piano","pad":{}}})");
  // Maps to the same stock instrument as "piano", but with pad values that bring it nearer to the
  // sound asked for.
  EXPECT_EQ(json::dump(app_listing("lofi")["opens_as"]),
            R"({"id":"vorn-piano","name":"Stock Piano","pad":{"pad_x":0.15,"pad_y":0.55,"k1":0.5,"k2":0.3,"k3":0.1}})");
  // Its stock instrument has no text here, so the name is unknown.
  EXPECT_EQ(app_listing("wurlitzer")["opens_as"]["name"], nullptr);
  EXPECT_TRUE(app_listing("wurlitzer")["note"].get<std::string>().ends_with("tell the person to pick ?"));
  EXPECT_EQ(json::dump(app_listing("vorn-piano")),
            R"({"shown":true,"name":"Stock Piano","where":"the Sound panel's System folder (the stock instruments), )"
            R"(desktop app","position":1})");
  // An id that is neither stock nor mapped to a stock instrument gets null instead of a record.
  EXPECT_EQ(app_listing("mine"), nullptr);
}

TEST_F(RecordsTest, Characters) {
  // A library file under a shipped id. The shipped text must win, and "{}" would show at once if
  // it did not.
  put(lib->characters() / "worn-cassette.json", "{}");
  auto shipped = lib->character("worn-cassette", "character");
  ASSERT_TRUE(shipped);
  EXPECT_EQ(shipped->second, Source::Shipped);
  EXPECT_EQ(shipped->first, *chain::character("worn-cassette"));
  // A name of the wrong form is turned down as such, with a different message from a well-formed
  // id that is not found.
  EXPECT_EQ(lib->character("Warm", "character").error().message, "'Warm' is not a character id");
  EXPECT_EQ(lib->character("absent", "character").error().message,
            "no character 'absent' (shipped or in " + lib->characters().string() + ")");

  // A library folder that does not exist is no error: the shipped characters are still listed.
  EXPECT_EQ(Library::make(dir / "empty").list_characters().size(), 25u);

  std::string a(*chain::character("worn-cassette")), b(*chain::character("big-hall"));
  // Replaces the first quoted occurrence of the id. The 2 covers the quotes, so for "big-hall" ten
  // characters are replaced. The id has to occur in the text, otherwise replace throws.
  const auto rename_id = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find("\"" + std::string(from) + "\""), from.size() + 2, "\"" + std::string(to) + "\"");
    return text;
  };
  fs::remove(lib->characters() / "worn-cassette.json");
  put(lib->characters() / "b.json", rename_id(b, "big-hall", "b"));
  put(lib->characters() / "a.json", rename_id(a, "worn-cassette", "a"));
  // A hidden file, a backup with a trailing "~" and a file of another type: none of the three may
  // appear in the list.
  put(lib->characters() / ".c.json", "{}");
  put(lib->characters() / "d.json~", "{}");
  put(lib->characters() / "e.txt", "{}");
  put(lib->characters() / "wrong.json", rename_id(a, "worn-cassette", "right"));
  put(dir / "elsewhere.json", rename_id(a, "worn-cassette", "linked"));
  fs::create_symlink(dir / "elsewhere.json", lib->characters() / "linked.json");
  const auto records = lib->list_characters();
  // The shipped characters come first, then the library's in name order: "a" precedes "b" although
  // it was written later.
  ASSERT_EQ(records.size(), 25u + 4u);
  EXPECT_EQ(records[25]["id"], "a");
  EXPECT_EQ(records[25]["status"], "valid");
  EXPECT_EQ(records[25]["origin"], "library");
  EXPECT_EQ(records[26]["id"], "b");
  // The id is taken from the file name, since the linked text, valid in itself, is not read.
  EXPECT_EQ(records[27]["id"], "linked");
  EXPECT_EQ(records[27]["status"], "invalid");
  EXPECT_TRUE(records[27]["problem"]["message"].get<std::string>().ends_with("is a symbolic link; the server does not "
                                                                             "read or write through links"));
  EXPECT_EQ(json::dump(records[28]),
            R"({"id":"wrong","origin":"library","status":"invalid","problem":{"message":"the id is 'right', but the )"
            R"(file is 'wrong.json'; name it right.json","path":"$.id","in":"wrong.json"}})");
}

}  // namespace
}  // namespace vorn_mcp::library::test
