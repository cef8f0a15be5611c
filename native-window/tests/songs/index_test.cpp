/*
 * Tests for reading, writing and naming in the song list's index, worked on as JSON values in
 * memory with no files involved. Reading has two levels of strictness: a bad version or a missing
 * open song refuses the whole index, while a bad entry is dropped and a bad optional field falls
 * back to a default. Writing is pinned to exact text and then read back to an equal index. Name
 * cleaning is tested directly and also shows through in the names that reading returns.
 */
#include "native-window/src/songs/index.h"

#include <gtest/gtest.h>

#include "base/src/json.h"

namespace {

namespace json = vorn_base::json;
namespace songs = vorn_native_window::songs;

json::Value J(std::string_view text) { return json::parse(text).value(); }

TEST(SongIndex, RefusesANewerOrHeadlessIndexAndOneWithoutItsOpenSong) {
  struct Case {
    const char* text;
    const char* refusal;
  };
  // Only a real later version number is a newer VORN's; the rest is damage.
  constexpr const char* damaged = "The song list is damaged: it gives no version.";
  // The version is judged before the songs: 1000000 with an empty list is still reported as newer.
  // The type matters too, so 1.0 and "2" are damage rather than versions 1 and 2. A songs member
  // that is an object lists nothing, hence the open song is not found.
  const Case cases[] = {
      {R"({"version":2,"current":"a","songs":[{"id":"a","created":1}]})", "The song list was written by a newer VORN."},
      {R"({"version":1000000,"current":"a","songs":[]})", "The song list was written by a newer VORN."},
      {R"({"current":"a","songs":[{"id":"a","created":1}]})", damaged},
      {R"({"version":1.0,"current":"a","songs":[{"id":"a","created":1}]})", damaged},
      {R"({"version":"2","current":"a","songs":[{"id":"a","created":1}]})", damaged},
      {R"({"version":0,"current":"a","songs":[{"id":"a","created":1}]})", damaged},
      {R"({"version":-3,"current":"a","songs":[{"id":"a","created":1}]})", damaged},
      {"[1,2,3]", damaged},
      {R"("version")", damaged},
      {R"({"version":1,"current":"b","songs":[{"id":"a","created":1}]})",
       "The song list does not name its open song."},
      {R"({"version":1,"current":"a","songs":{"id":"a","created":1}})", "The song list does not name its open song."},
  };
  for (const Case& c : cases) EXPECT_EQ(songs::Index::read(J(c.text)).error(), c.refusal) << c.text;
}

TEST(SongIndex, DamagedEntriesAreDroppedAndLooseFieldsFallBack) {
  const std::string long_id(65, 'a');
  // Of the seven songs only "ok" and "loose" survive. The others fail on an id that is too long or
  // has a character outside the accepted set, or on a created time that is negative or fractional.
  auto index = songs::Index::read(J(R"({"version":1,"current":"ok","songs":[
      {"id":"ok","created":5,"name":"   "},
      {"id":")" + long_id + R"(","created":1},
      {"id":"under_score","created":1},
      {"id":"dot.ted","created":1},
      {"id":"minus","created":-1},
      {"id":"half","created":1.5},
      {"id":"loose","created":2,"modified":1.5,"firstTake":"x","name":" Night \t drive\n"}],
    "trash":[{"id":"gone","created":3,"deleted":-4},7],
    "opening":{"from":"ok","to":"bad id"}})"));
  ASSERT_TRUE(index) << index.error();
  ASSERT_EQ(index->songs.size(), 2u);
  // A name of spaces cleans down to nothing and reads as no name, and the absent modified time
  // reads as 0.
  EXPECT_EQ(index->songs[0].name, std::nullopt);
  EXPECT_EQ(index->songs[0].modified, 0u);
  EXPECT_EQ(index->songs[1].id, "loose");
  EXPECT_EQ(index->songs[1].name, "Night drive");
  EXPECT_EQ(index->songs[1].first_take, std::nullopt);
  ASSERT_EQ(index->trash.size(), 1u);
  // A bad deleted time costs only that field, which becomes 0, but the bare 7 beside it is no
  // entry at all and is dropped.
  EXPECT_EQ(index->trash[0].deleted, 0u);
  // One invalid id is enough to discard the whole record of a switch.
  EXPECT_FALSE(index->opening);
}

TEST(SongIndex, WritesKeysInOrderWithTwoSpacesAndNoFinalNewline) {
  songs::Index index;
  index.current = "song-a-0";
  index.songs.push_back({"song-a-0", std::nullopt, 10, 11, std::nullopt});
  index.trash.push_back({{"song-b-1", std::string("Old"), 1, 2, 3}, 4});
  index.opening = songs::Opening{"song-a-0", "song-b-1", true, songs::OpeningStep::swapped};
  const std::string text = index.text();
  // The text is compared byte for byte, so key order, indentation, explicit nulls and the absent
  // last newline are all part of the format.
  EXPECT_EQ(text,
            "{\n  \"version\": 1,\n  \"current\": \"song-a-0\",\n  \"songs\": [\n    {\n      \"id\": \"song-a-0\",\n"
            "      \"name\": null,\n      \"created\": 10,\n      \"modified\": 11,\n      \"firstTake\": null\n    }\n"
            "  ],\n  \"trash\": [\n    {\n      \"id\": \"song-b-1\",\n      \"name\": \"Old\",\n      \"created\": 1,\n"
            "      \"modified\": 2,\n      \"firstTake\": 3,\n      \"deleted\": 4\n    }\n  ],\n  \"opening\": {\n"
            "    \"from\": \"song-a-0\",\n    \"to\": \"song-b-1\",\n    \"fromEmpty\": true,\n"
            "    \"phase\": \"swapped\"\n  }\n}");
  EXPECT_EQ(songs::Index::read(json::parse(text).value()).value(), index);
  // With no step recorded the "phase" key is left out rather than written with a value for none.
  index.opening->phase = songs::OpeningStep::none;
  EXPECT_EQ(json::find(*json::find(index.value(), "opening"), "phase"), nullptr);
}

TEST(SongNames, CleaningCollapsesSpaceDropsControlsAndKeepsEighty) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The limit counts characters, not bytes: the accented letter takes two bytes, yet 79 more
  // letters fit after it. Cutting comes before the last trim, so 79 x's, a space and a y are cut
  // to 80 and then lose the space, which leaves 79.
  const Case cases[] = {
      {"  Late\tnight \n", "Late night"},
      {" \t\u0007 \n", std::nullopt},
      {"a\u0085b", "a b"},  // NEL is white space in Unicode
      {"a\u0001b", "ab"},
      {" \u007f qq", "qq"},  // a control between spaces leaves no space behind
      {std::string(79, 'x') + " y", std::string(79, 'x')},
      {std::string(100, 'x'), std::string(80, 'x')},
      {"\u00e9" + std::string(85, 'e'), "\u00e9" + std::string(79, 'e')},
      // Bidirectional controls go too: no listed name shows reversed text.
      {"evil\u202Etxt.exe", "eviltxt.exe"},
      {"\u202A\u202B\u202C\u202D a \u2066\u2067\u2068\u2069", "a"},
      {"left\u200Fmark", "left\u200Fmark"},  // a lone mark reorders nothing after the name
  };
  for (const Case& c : cases) EXPECT_EQ(songs::clean_name(c.in), c.out) << c.in;
}

}  // namespace
