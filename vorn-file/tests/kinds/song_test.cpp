/*
 * Tests the song document in three steps: whether a text is accepted as a song, which takes,
 * samples, instruments and characters it refers to, and how those references are renamed.
 * Collecting and renaming share one sample song, so both are held to the same idea of what counts
 * as a reference.
 */
#include <gtest/gtest.h>

#include "vorn-file/src/kinds/song.h"

namespace {

namespace json = vorn_base::json;
namespace song = vorn_file::kinds::song;

std::string outcome(std::string_view bytes) {
  auto read = song::read(bytes);
  return read ? "ok" : read.error().text();
}

TEST(SongDocument, VersionsRacksAndTheLoopReader) {
  const std::string body = R"("length": 4, "layers": [], "drums": {})";
  const std::string r = "VORN file: song.json ";
  // The version must be a whole number written as one: 8.0 is refused. Empty racks are refused in
  // version 6 but accepted in version 8, and null racks pass in version 3. The last case has a
  // valid version and fails later, on a length of 0.
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {R"({"version": 8, )" + body + "}", "ok"},
      {R"({"version": 9, )" + body + "}", "This song was made by a newer VORN. Update VORN to open it."},
      {R"({"version": 8.0, )" + body + "}", r + "is not a song."},
      {R"({"version": -1, )" + body + "}", r + "is not a song."},
      {"{" + body + "}", r + "is not a song."},
      {R"({"version": 3, "racks": null, "length": 4, "kinds": ["audio"],)"
       R"("layers": [{"track": 0, "notes": [], "span": [0, 4], "audio": {"id": "t1", "at": 0}}]})",
       "ok"},
      {R"({"version": 6, "racks": {}, )" + body + "}", r + "contains invalid effects or volume automation."},
      {R"({"version": 8, "racks": 5, )" + body + "}", r + "contains invalid effects or volume automation."},
      {R"({"version": 8, "racks": {}, )" + body + "}", "ok"},
      {R"({"version": 8, "length": 0, "layers": []})", r + "is not a song this VORN can open."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.bytes), c.text) << c.bytes;
  EXPECT_TRUE(outcome("[").starts_with(r + "is not valid JSON (")) << outcome("[");
}

// Holds odd entries on purpose: a null audio, the number 3 as a take id, 4 among the instruments,
// 5 as a track and a plain string as an attitude. Collecting must skip them, and rewriting must
// leave them as they are.
const json::Value referring = json::parse(R"({
  "version": 8,
  "layers": [{"audio": {"id": "t1"}}, {"audio": null}, {"audio": {"id": 3}}, {"audio": {"id": "t2"}}],
  "drums": {"samples": [{"hash": "h1"}, {"hash": "h1"}, {"name": "x"}]},
  "instruments": ["keys", 4, "bass"],
  "mix": {"sounds": {"keys": {"level": 1}, "bass": {"level": 2}, "lead": {"level": 3}}},
  "sound": {
    "environment": {"character": "hall"},
    "tracks": [
      {"controls": {"instrument": "keys"}, "attitude": {"character": "keys", "own": true},
       "environment": {"character": "room", "own": false}},
      {"controls": {"instrument": "lead"}, "attitude": "warm", "environment": {"character": "plate"}},
      5
    ]
  }
})").value();

TEST(SongDocument, ReferencesCollectEachKind) {
  const song::References refs = song::references(referring);
  EXPECT_EQ(refs.takes, (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(refs.samples, (std::set<std::string>{"h1"}));
  // "lead" is missing from the instruments list and is found through the mix and a track's
  // controls.
  EXPECT_EQ(refs.instruments, (std::set<std::string>{"bass", "keys", "lead"}));
  // "keys" is absent because its entry has own set to true, which makes it an instrument's name.
  // "room" with own false and "plate" without own are characters.
  EXPECT_EQ(refs.characters, (std::set<std::string>{"hall", "plate", "room"}));
  EXPECT_EQ(song::references(json::parse(R"({"version": 8})").value()), song::References{});
}

TEST(SongDocument, RewriteRenamesEveryReference) {
  song::Remap remap;
  remap.takes = {{"t1", "t9"}};
  // "hall" is a character and is listed here under instruments; "keys" below is listed under
  // characters in the same way. Either new name turning up in the result would show that the kinds
  // were mixed.
  remap.instruments = {{"keys", "lead"}, {"hall", "x"}};
  remap.characters = {{"room", "den"}, {"keys", "wrong"}};
  const json::Value out = song::rewrite(referring, remap);
  EXPECT_EQ(out["layers"][0]["audio"]["id"], "t9");
  EXPECT_TRUE(out["layers"][1]["audio"].is_null());
  EXPECT_EQ(out["instruments"], json::parse(R"(["lead", 4, "bass"])").value());
  // keys moves to lead, replacing the value lead had, in lead's place.
  EXPECT_EQ(json::dump(out["mix"]["sounds"]), R"({"bass":{"level":2},"lead":{"level":1}})");
  EXPECT_EQ(out["sound"]["tracks"][0]["controls"]["instrument"], "lead");
  // With own true the name is looked up among the instruments, giving "lead" and not "wrong".
  EXPECT_EQ(out["sound"]["tracks"][0]["attitude"]["character"], "lead");
  EXPECT_EQ(out["sound"]["tracks"][0]["environment"]["character"], "den");
  // No character mapping names "hall", so it stays.
  EXPECT_EQ(out["sound"]["environment"]["character"], "hall");
  EXPECT_EQ(out["sound"]["tracks"][1]["attitude"], "warm");
  EXPECT_EQ(out["drums"], referring["drums"]);
  EXPECT_EQ(referring["layers"][0]["audio"]["id"], "t1") << "the input stays";
  // A song without any of these parts comes back equal: rewriting must not add empty ones.
  const json::Value bare = json::parse(R"({"version": 8})").value();
  EXPECT_EQ(song::rewrite(bare, remap), bare);
}

}  // namespace
