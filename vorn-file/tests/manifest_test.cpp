/*
 * Tests the manifest that lists what a VORN file holds: the rules for its top level and its
 * assets, the cleaning of its texts, and writing it out. The rule tests start from one valid
 * manifest, change a part, dump it to text and compare the outcome of reading that, so they go
 * through the same parser as a real file. The last test goes the other way, from a filled Manifest
 * to text and back, and holds the layout against jq.
 */
#include <gtest/gtest.h>

#include "base/src/json.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/manifest.h"

namespace {

using namespace vorn_file::manifest;
namespace json = vorn_base::json;

// Two different texts in the form of a SHA-256, 64 lowercase hex digits, so a path and a hash can
// be made to agree or disagree.
const std::string sha_a(64, 'a');
const std::string sha_b(64, 'b');

// Valid as it stands, and built anew for each call, so a case can change its copy without touching
// the next one.
json::Value base_manifest() {
  return json::parse(R"({"format": "vorn.file/1", "kind": "song", "document": "song.json",
    "documentFormat": "vorn.song/8", "app": {"name": "VORN", "version": "1.0"}, "title": "T", "assets": []})")
      .value();
}

// Without an id the key is left out, not written as null. The hash is sha_a unless given, so a
// path made from sha_b doesn't match it.
json::Value asset(std::string path, std::string role, std::optional<std::string> id, std::string sha = sha_a) {
  json::Value a = json::Value::object();
  a["path"] = path;
  a["role"] = role;
  if (id) a["id"] = *id;
  a["sha256"] = sha;
  a["bytes"] = 10;
  return a;
}

std::string outcome_of(const json::Value& value) {
  auto read = Manifest::read(json::dump(value));
  return read ? "ok" : read.error().text();
}

std::string outcome(const vorn_file::Result<Manifest>& r) { return r ? "ok" : r.error().text(); }

TEST(Manifest, TopLevelRulesInOrder) {
  // Replaces one top-level key of the valid manifest, so a refusal can be traced to that key.
  auto with = [](std::string key, json::Value v) {
    json::Value m = base_manifest();
    m[key] = std::move(v);
    return m;
  };
  const std::string refused = "VORN file: manifest.json ";
  // The format's version may be 0 or carry a plus, but not a fraction. A kind that isn't a string
  // is reported as an empty name, while an unknown one is quoted.
  const struct {
    json::Value manifest;
    std::string text;
  } cases[] = {
      {base_manifest(), "ok"},
      {with("format", "vorn.file/0"), "ok"},
      {with("format", "vorn.file/+1"), "ok"},
      {with("format", "vorn.file/2"), "This file was made by a newer VORN. Update VORN to open it."},
      {with("format", "vorn.file"), refused + "is not a VORN file manifest."},
      {with("format", "vorn.file/"), refused + "is not a VORN file manifest."},
      {with("format", "vorn.file/1.0"), refused + "is not a VORN file manifest."},
      {json::Value::array(), refused + "is not a VORN file manifest."},
      {with("kind", 3), refused + "names a kind of file this VORN cannot open ('')."},
      {with("kind", "chain"), refused + "names a kind of file this VORN cannot open ('chain')."},
      {with("document", "kit.json"), refused + "must name song.json as its document."},
      {with("documentFormat", "vorn.song/0"), refused + "does not say its document's format."},
      {with("documentFormat", "vorn.song/9"), "This song was made by a newer VORN. Update VORN to open it."},
      {with("assets", json::Value::object()), refused + "has no asset list."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_of(c.manifest), c.text) << json::dump(c.manifest);
  // The newest readable version depends on the kind: 2 is already too new for a kit, while a song
  // is read at 8 and refused at 9.
  json::Value kit = base_manifest();
  kit["kind"] = "kit";
  kit["document"] = "kit.json";
  kit["documentFormat"] = "vorn.kit-file/2";
  EXPECT_EQ(outcome_of(kit), "This kit was made by a newer VORN. Update VORN to open it.");
  EXPECT_TRUE(outcome(Manifest::read("{")).starts_with("VORN file: manifest.json is not valid JSON ("));
}

TEST(Manifest, AssetRules) {
  const std::string take = "audio/" + sha_a + ".wav";
  // A length must be a whole number, not negative, and a number in the text: 12.0, -1 and "10" are
  // each refused.
  auto bytes_as = [&](json::Value v) {
    json::Value a = asset(take, "take", "t1");
    a["bytes"] = std::move(v);
    return a;
  };
  // An empty reason means the manifest is accepted. A take's path holds its own hash, optionally
  // followed by a hyphen and a short number: -12 passes, while -12345, a bare hyphen and -1a
  // don't. The 201 f's make a path of 17 + 201 + 5 = 223 characters, within the 255 a plain name
  // may have, so it is the role that refuses it. Notes need a listed take with both the same id
  // and the same file stem. Two paths that differ in case alone count as one listed twice.
  const struct {
    std::vector<json::Value> assets;
    std::string reason;
  } cases[] = {
      {{asset(take, "take", "t1")}, ""},
      {{asset("audio/" + sha_a + "-12.wav", "take", "t1")}, ""},
      {{asset("audio/" + sha_a + "-12345.wav", "take", "t1")}, "lists 'audio/" + sha_a + "-12345.wav', which does not fit its role (take)"},
      {{asset("audio/" + sha_a + "-.wav", "take", "t1")}, "lists 'audio/" + sha_a + "-.wav', which does not fit its role (take)"},
      {{asset("audio/" + sha_a + "-1a.wav", "take", "t1")}, "lists 'audio/" + sha_a + "-1a.wav', which does not fit its role (take)"},
      {{asset("audio/" + sha_b + ".wav", "take", "t1")}, "lists 'audio/" + sha_b + ".wav', which does not fit its role (take)"},
      {{asset("Song.json", "take", "t1")}, "lists 'Song.json', which is not a name a VORN file holds"},
      {{asset(take, "loop", "t1")}, "lists '" + take + "', which has no known role"},
      {{asset(take, "take", "t1", std::string(64, 'A'))}, "lists '" + take + "', which has no SHA-256"},
      {{bytes_as(12.0)}, "lists '" + take + "', which has no length"},
      {{bytes_as(-1)}, "lists '" + take + "', which has no length"},
      {{bytes_as("10")}, "lists '" + take + "', which has no length"},
      {{asset("samples/" + sha_a + ".wav", "sample", std::nullopt)}, ""},
      {{asset("samples/" + sha_a + ".wav", "sample", "x")}, "lists 'samples/" + sha_a + ".wav', which does not fit its role (sample)"},
      {{asset("instruments/keys/definition.json", "instrument", "keys")}, ""},
      {{asset("instruments/keys/s/A.WAV", "instrument", "keys")}, ""},
      {{asset("instruments/keys/definition.json", "instrument", "Keys")}, "lists 'instruments/keys/definition.json', which does not fit its role (instrument)"},
      {{asset("instruments/keys/" + std::string(201, 'f') + ".json", "instrument", "keys")},
       "lists 'instruments/keys/" + std::string(201, 'f') + ".json', which does not fit its role (instrument)"},
      {{asset("characters/warm.json", "character", "warm")}, ""},
      {{asset("characters/warm.json", "character", "cold")}, "lists 'characters/warm.json', which does not fit its role (character)"},
      {{asset(take, "take", "t1"), asset("audio/" + sha_a + ".json", "take-notes", "t1")}, ""},
      {{asset("audio/" + sha_a + ".json", "take-notes", "t1")}, "lists 'audio/" + sha_a + ".json' for a take it does not hold"},
      {{asset(take, "take", "t1"), asset("audio/other.json", "take-notes", "t1")}, "lists 'audio/other.json' for a take it does not hold"},
      {{asset(take, "take", "t1"), asset("audio/" + sha_a + "-2.wav", "take", "t1")}, "lists take 't1' twice"},
      {{asset("instruments/keys/a.json", "instrument", "keys"), asset("instruments/keys/A.json", "instrument", "keys")},
       "lists 'instruments/keys/a.json' twice"},
  };
  for (const auto& c : cases) {
    json::Value m = base_manifest();
    // The order is kept, which matters for duplicates: the message expected for a.json and A.json
    // names the first.
    for (const auto& a : c.assets) m["assets"].push_back(a);
    EXPECT_EQ(outcome_of(m), c.reason.empty() ? "ok" : "VORN file: manifest.json " + c.reason + ".") << c.reason;
  }
}

TEST(Manifest, AssetCount) {
  // The largest count allowed and the one just above it.
  for (std::size_t n : {std::size_t{4096}, std::size_t{4097}}) {
    json::Value m = base_manifest();
    for (std::size_t i = 0; i < n; ++i) {
      // Adding 10000 keeps the number at five digits, from 10000 to 14096, so each hash has 59 + 5
      // = 64 characters and no two assets share a path.
      const std::string sha = std::string(59, 'a') + std::to_string(10000 + i);
      m["assets"].push_back(asset("samples/" + sha + ".wav", "sample", std::nullopt, sha));
    }
    EXPECT_EQ(outcome_of(m), n == 4096 ? "ok" : "VORN file: manifest.json lists too many assets.");
  }
}

TEST(Manifest, TextsAreCleaned) {
  // Tabs and line breaks count as spaces; each run becomes one space, and those at the ends go.
  EXPECT_EQ(clean_title("  a\tb\n\nc   d "), "a b c d");
  EXPECT_EQ(clean_title(std::string(300, 'x')).size(), 200u);
  json::Value m = base_manifest();
  m["title"] = "My\t\tsong\n";
  // An overlong app name is cut to 64 characters, not refused.
  m["app"]["name"] = std::string(100, 'n');
  // A missing app version is no error either; it reads as an empty text.
  m["app"].erase("version");
  auto read = Manifest::read(json::dump(m));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->title, "My song");
  EXPECT_EQ(read->app.name, std::string(64, 'n'));
  EXPECT_EQ(read->app.version, "");
  EXPECT_EQ(version_of("vorn.song/007", "vorn.song"), 7u);
  // This is 2 to the power of 64, one more than 64 bits can hold, so it gives no version instead
  // of wrapping round to 0.
  EXPECT_EQ(version_of("vorn.song/18446744073709551616", "vorn.song"), std::nullopt);
  EXPECT_EQ(version_of("vorn.song/+", "vorn.song"), std::nullopt);
}

TEST(Manifest, WritesPrettyAndReadsBackEqual) {
  Manifest m;
  m.kind = Kind::Song;
  m.version = 8;
  m.app = {"VORN", "1.2"};
  // The quotes in the title make the writer escape them.
  m.title = "Song \"one\"";
  // The path carries the hash of the take, while sha_b is the hash of the notes themselves. The
  // notes stand before their take here, so reading must not depend on that order.
  m.assets = {{"audio/" + sha_a + ".json", sha_b, "t1", 3, Role::TakeNotes},
              {"audio/" + sha_a + ".wav", sha_a, "t1", 40, Role::Take},
              {"instruments/keys/definition.json", sha_b, "keys", 12, Role::Instrument},
              {"samples/" + sha_b + ".wav", sha_b, std::nullopt, 7, Role::Sample}};
  const std::string text = m.to_json();
  // The 30 characters run through the first key's line and one space into the next, which shows
  // the two-space indent and the key order.
  EXPECT_EQ(text.substr(0, 30), "{\n  \"format\": \"vorn.file/1\",\n ");
  EXPECT_EQ(text.back(), '\n');
  auto back = Manifest::read(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  // The path below the instrument's own folder; a sample has none.
  EXPECT_EQ(m.assets[2].instrument_file(), "definition.json");
  EXPECT_EQ(m.assets[3].instrument_file(), std::nullopt);

  vorn_test::TempFolder folder;
  vorn_test::write_file(folder / "m.json", text);
  // jq formats the text by its own rules, so equal bytes confirm indent, escapes and the final
  // line break independently of this code. The test needs jq installed.
  ASSERT_TRUE(vorn_test::shell("jq . " + vorn_test::quoted(folder / "m.json") + " > " + vorn_test::quoted(folder / "jq.json")));
  EXPECT_EQ(vorn_test::read_file(folder / "jq.json"), text);
}

}  // namespace
