/*
 * Checks the helpers an import uses to choose names: numbered candidates, tests for free names,
 * digests of stored files and the rewriting of an id inside JSON. The expected strings are written
 * out in full around the 64-character limit, where a number has to replace part of the id.
 */
#include "vorn-file/src/import/naming.h"

#include <gtest/gtest.h>

#include "instrument/src/chain/character.h"
#include "vorn-file/src/hash.h"
#include "vorn-file/src/store/memory.h"

namespace {

using namespace vorn_file::import::plan;

TEST(Candidates, NumberedNamesFitIn64Characters) {
  const auto ten = candidates("abcdefghij");
  // The plain id comes first and numbering starts at 2, so 100 candidates end at "-100" and there
  // is no "-1".
  ASSERT_EQ(ten.size(), 100u);
  EXPECT_EQ(ten[0], "abcdefghij");
  EXPECT_EQ(ten[1], "abcdefghij-2");
  EXPECT_EQ(ten[99], "abcdefghij-100");

  // The id is already 64 characters long, so each suffix costs characters at the end: "-2" leaves
  // 62 of them, "-10" leaves 61 and "-100" leaves 60.
  const std::string long_id = std::string(63, 'a') + "-";
  const auto cut = candidates(long_id);
  EXPECT_EQ(cut[0], long_id);
  EXPECT_EQ(cut[1], long_id.substr(0, 62) + "-2");
  EXPECT_EQ(cut[8], long_id.substr(0, 62) + "-9");
  EXPECT_EQ(cut[9], long_id.substr(0, 61) + "-10");
  EXPECT_EQ(cut[99], long_id.substr(0, 60) + "-100");
  for (const auto& c : cut) EXPECT_LE(c.size(), 64u);

  // The library's own files drop the hyphens the cut leaves at the end.
  const std::string hyphens = std::string(61, 'a') + "---";
  // Cutting to 62 characters leaves 61 letters and one hyphen, so adding "-2" gives a double
  // hyphen. library_candidates drops the trailing hyphen first and gets a 63-character name.
  EXPECT_EQ(candidates(hyphens)[1], std::string(61, 'a') + "--2");
  EXPECT_EQ(library_candidates(hyphens)[1], std::string(61, 'a') + "-2");
}

TEST(NameFree, ShippedAndMalformedIdsAreTaken) {
  // The id is taken from the list of shipped characters at run time, so the test doesn't depend on
  // a particular name.
  const std::string shipped(vorn_instrument::chain::character_ids().front());
  EXPECT_FALSE(character_name_free(shipped));
  EXPECT_TRUE(character_name_free("my-room"));
  EXPECT_FALSE(character_name_free("My-room"));
  EXPECT_FALSE(instrument_name_free("My-keys"));
  EXPECT_FALSE(instrument_name_free("../x"));
  EXPECT_TRUE(instrument_name_free("my-keys"));
}

TEST(Digest, EmptyFileAndNoFile) {
  vorn_file::store::memory::MemoryStore store;
  store.files["audio/t1.wav"] = "";
  EXPECT_EQ(digest(store, *vorn_file::store::Place::take("t1")).value(), vorn_file::hash::sha256(""));
  // value() unwraps the Result first, so a missing file is a success without a digest and not an
  // error. The empty file above does have one, the digest of no bytes.
  EXPECT_FALSE(digest(store, *vorn_file::store::Place::take("t2")).value());
}

TEST(WithId, RewritesInPlaceOrAddsLast) {
  // An existing id keeps its position and a new one goes last. The output is indented by two
  // spaces with no final newline. The first argument serves only to name the entry in errors.
  EXPECT_EQ(with_id("e", R"({"id": "a", "b": 1})", "c").value(), "{\n  \"id\": \"c\",\n  \"b\": 1\n}");
  EXPECT_EQ(with_id("e", R"({"b": 1})", "c").value(), "{\n  \"b\": 1,\n  \"id\": \"c\"\n}");
  EXPECT_EQ(with_id("e.json", "[1]", "c").error().text(), "VORN file: e.json is not a JSON object.");
  EXPECT_TRUE(with_id("e.json", "{", "c").error().text().starts_with("VORN file: e.json is not valid JSON ("));
}

}  // namespace
