/*
 * Feeds small JSON documents to the chain field readers and checks either the value read or the
 * exact error kind, path and message. Text becomes a value through doc, root wraps it as the place
 * reading starts from, and the readers of object members get the map taken from that root. Paths
 * in the expected errors therefore start at "$", and a changed message or path fails a test just
 * as a changed limit does.
 */
#include <gtest/gtest.h>

#include <string>

#include "instrument/src/chain/fields.h"
#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument;
using chain::KeySource;
using error::ErrorKind;
using test::doc;
using test::fails_with;
using test::root;

// n counts copies of the unit, not bytes: "é" is two bytes in UTF-8, so repeat("é", 13) is 13
// characters but 26 bytes.
std::string repeat(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// The map is dereferenced unchecked, so v must hold a JSON object.
json::Result<chain::Human> human_of(const json::Value& v) { return chain::human(*root(v).map()); }

TEST(ChainFields, NamesCountCharactersAndWordsCountBytes) {
  EXPECT_TRUE(human_of(doc("{\"name\": \"" + repeat("a", 48) + "\"}")).has_value());
  // 48 copies of "é" take 96 bytes and still pass, so the limit of 48 is on characters.
  EXPECT_TRUE(human_of(doc("{\"name\": \"" + repeat("é", 48) + "\"}")).has_value());
  EXPECT_TRUE(fails_with(human_of(doc("{\"name\": \"" + repeat("a", 49) + "\"}")),
                         {ErrorKind::Range, "$.name", "longer than 48 characters"}));
  EXPECT_TRUE(fails_with(human_of(doc("{\"description\": \"" + repeat("a", 281) + "\"}")),
                         {ErrorKind::Range, "$.description", "longer than 280 characters"}));
  // A word's limit of 24 is in bytes: 12 times "é" is exactly 24 and passes, while 13 times is 26
  // and fails.
  EXPECT_TRUE(human_of(doc("{\"words\": [\"" + repeat("é", 12) + "\"]}")).has_value());
  EXPECT_TRUE(fails_with(human_of(doc("{\"words\": [\"" + repeat("é", 13) + "\"]}")),
                         {ErrorKind::Type, "$.words[0]", "a word is 1-24 lowercase characters"}));

  // An empty name is accepted, and the absent description also reads as an empty string. Words may
  // hold hyphens, spaces, digits and accented lowercase letters.
  const auto h = human_of(doc(R"({"name": "", "words": ["lo-fi", "boom bap", "70s", "été"]})"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->name, "");
  EXPECT_EQ(h->description, "");
  EXPECT_EQ(h->words, (std::vector<std::string>{"lo-fi", "boom bap", "70s", "été"}));
  for (const char* bad : {"Warm", "warm!", ""}) {
    EXPECT_TRUE(fails_with(human_of(doc(std::string("{\"words\": [\"") + bad + "\"]}")),
                           {ErrorKind::Type, "$.words[0]", "a word is 1-24 lowercase characters"}))
        << bad;
  }
  // The count is checked before any element, so the ninth's fault is not the one reported.
  EXPECT_TRUE(fails_with(human_of(doc(R"({"words": ["a","b","c","d","e","f","g","h","Bad"]})")),
                         {ErrorKind::Range, "$.words", "at most 8 words"}));
  // The path points at the repeat, index 1, not at the first use.
  EXPECT_TRUE(fails_with(human_of(doc(R"({"words": ["warm", "warm"]})")),
                         {ErrorKind::Duplicate, "$.words[1]", "'warm' is listed twice"}));
  EXPECT_TRUE(fails_with(human_of(doc(R"({"words": "warm"})")),
                         {ErrorKind::Type, "$.words", "expected an array, found a string"}));
}

TEST(ChainFields, AxesDefaultToTheCentreAndStayInTheUnitSquare) {
  const auto axes_of = [](std::string_view text) {
    const auto v = doc(text);
    return chain::axes(*root(v).map());
  };
  EXPECT_EQ(*axes_of("{}"), (std::pair{0.5, 0.5}));
  // Each axis defaults on its own: x is given and y stays at 0.5. The integer 1 is accepted and is
  // the inclusive upper end.
  EXPECT_EQ(*axes_of(R"({"axes": {"x": 1}})"), (std::pair{1.0, 0.5}));
  EXPECT_TRUE(fails_with(axes_of(R"({"axes": {"x": 1.5}})"), {ErrorKind::Range, "$.axes.x", "1.5 is outside 0..=1"}));
  EXPECT_TRUE(fails_with(axes_of(R"({"axes": {"z": 0}})"),
                         {ErrorKind::UnknownField, "$.axes.z", "unknown field 'z' (allowed: x, y)"}));
  EXPECT_TRUE(fails_with(axes_of(R"({"axes": {"y": -0.1}})"), {ErrorKind::Range, "$.axes.y", "-0.1 is outside 0..=1"}));
}

TEST(ChainFields, KeysNameTheirSource) {
  const auto key_of = [](std::string_view text) {
    const auto v = doc(text);
    return chain::key(*root(v).map());
  };
  EXPECT_EQ(*key_of("{}"), KeySource::own());
  EXPECT_EQ(*key_of(R"({"key": "self"})"), KeySource::own());
  EXPECT_EQ(*key_of(R"({"key": "notes"})"), KeySource::notes());
  EXPECT_EQ(*key_of(R"({"key": "beat"})"), KeySource::beat());
  EXPECT_EQ(*key_of(R"({"key": {"track": 7}})"), KeySource::track_key(7));
  const std::string key_message = "key is \"self\", \"notes\", \"beat\" or {\"track\": n}";
  // Tracks run from 0 to 7, so 7 above is the last one accepted and 8 the first refused.
  EXPECT_TRUE(fails_with(key_of(R"({"key": {"track": 8}})"), {ErrorKind::Range, "$.key.track", "8 is outside 0..=7"}));
  EXPECT_TRUE(fails_with(key_of(R"({"key": 3})"), {ErrorKind::Type, "$.key", key_message}));
  // An explicit null is a type error, unlike an absent key, which means own.
  EXPECT_TRUE(fails_with(key_of(R"({"key": null})"), {ErrorKind::Type, "$.key", key_message}));
  // A string that matches no word gets the list of words, while a value of another type gets the
  // message with all the forms. Matching is case-sensitive.
  EXPECT_TRUE(fails_with(key_of(R"({"key": "Self"})"),
                         {ErrorKind::Type, "$.key", "'Self' is not one of: self, notes, beat"}));
  EXPECT_TRUE(fails_with(key_of(R"({"key": {}})"),
                         {ErrorKind::Missing, "$.key.track", "required field 'track' is missing"}));
  // This object also lacks track, but the unknown field is the fault reported.
  EXPECT_TRUE(fails_with(key_of(R"({"key": {"bus": 1}})"),
                         {ErrorKind::UnknownField, "$.key.bus", "unknown field 'bus' (allowed: track)"}));
}

TEST(ChainFields, CharacterIdsAndFieldNames) {
  const std::string id_message = "id must be 1-64 characters of a-z, 0-9, _ and -, starting with a letter";
  for (const std::string& good : {std::string("a"), repeat("a", 64), std::string("worn-cassette_2")}) {
    // The value is built directly from the string without parsing, so the id is itself the root
    // and its errors carry the bare path "$".
    const auto v = json::Value(good);
    EXPECT_EQ(*chain::character_id(root(v)), good);
  }
  // One case for each rule: 65 characters is one too long, then a leading digit, an uppercase
  // letter and an empty id.
  for (const std::string& bad : {repeat("a", 65), std::string("1-bar"), std::string("Warm"), std::string("")}) {
    const auto v = json::Value(bad);
    EXPECT_TRUE(fails_with(chain::character_id(root(v)), {ErrorKind::Type, "$", id_message})) << bad;
  }
  EXPECT_EQ(chain::field_of("attitude"), chain::Field::Attitude);
  EXPECT_EQ(chain::field_of("environment"), chain::Field::Environment);
  // An unmatched name gives nullopt rather than an error.
  EXPECT_EQ(chain::field_of("Attitude"), std::nullopt);
  EXPECT_EQ(chain::field_name(chain::Field::Environment), "environment");
}

}  // namespace
