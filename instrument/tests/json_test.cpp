/*
 * Pins the error type and the JSON reader that definitions are read through. A document is wrapped
 * in a root node at path "$"; stepping into members and elements extends that path, and a failed
 * read returns an error with kind, path and exact message. The tests go from single values through
 * ranges and allowed names to nested paths and helpers over lists.
 */
#include <gtest/gtest.h>

#include <limits>

#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument;
using error::ErrorKind;
using test::doc;
using test::fails_with;
using test::root;

TEST(DefinitionError, TextAndKindNumbering) {
  const auto e = error::DefinitionError::make(ErrorKind::Range, "$.voice", "too loud");
  EXPECT_EQ(e.text(), "$.voice: too loud");
  EXPECT_EQ(e.debug(), "DefinitionError { kind: Range, path: \"$.voice\", message: \"too loud\" }");
  // The numeric values are pinned, so a kind inserted in the middle shifts the later ones and
  // fails here.
  EXPECT_EQ(static_cast<int>(ErrorKind::Json), 0);
  EXPECT_EQ(static_cast<int>(ErrorKind::Range), 5);
  EXPECT_EQ(static_cast<int>(ErrorKind::TooManyModes), 11);
  EXPECT_EQ(static_cast<int>(ErrorKind::Inverse), 15);
  EXPECT_EQ(error::kind_name(ErrorKind::UnknownIdentifier), "UnknownIdentifier");
}

TEST(JsonNode, KindTestsNameTheExpectationAndWhatWasFound) {
  const auto v = doc(R"({"n": null, "b": true, "i": 12, "f": 12.0, "neg": -12, "s": "x", "a": [], "o": {}})");
  const auto o = *root(v).map();
  // Dereferences the lookup unchecked, so the key has to be in the document above.
  const auto at = [&](const char* key) { return *o.get(key); };
  EXPECT_TRUE(fails_with(at("n").node().number(), {ErrorKind::Type, "$.n", "expected a number, found null"}));
  EXPECT_TRUE(fails_with(at("b").node().str(), {ErrorKind::Type, "$.b", "expected a string, found a boolean"}));
  EXPECT_TRUE(fails_with(at("s").node().map(), {ErrorKind::Type, "$.s", "expected an object, found a string"}));
  EXPECT_TRUE(fails_with(at("o").node().array(), {ErrorKind::Type, "$.o", "expected an array, found an object"}));
  EXPECT_TRUE(fails_with(at("a").node().boolean(), {ErrorKind::Type, "$.a", "expected true or false, found an array"}));
  // The type is tested before the list of names: the number 12 is reported as not a string, not as
  // a missing choice.
  EXPECT_TRUE(fails_with(at("i").node().choice({"x"}), {ErrorKind::Type, "$.i", "expected a string, found a number"}));
  // Only a number written as a non-negative integer counts as one.
  EXPECT_TRUE(fails_with(at("f").node().integer(12, 24),
                         {ErrorKind::Type, "$.f", "expected a non-negative integer, found a number"}));
  // -12 also lies outside 12..=24, but the type refusal comes first.
  EXPECT_TRUE(fails_with(at("neg").node().integer(12, 24),
                         {ErrorKind::Type, "$.neg", "expected a non-negative integer, found a number"}));
  // 12 is the lower bound itself, so the range includes its ends.
  EXPECT_EQ(*at("i").node().integer(12, 24), 12u);
  EXPECT_EQ(*at("neg").node().number(), -12.0);
  EXPECT_EQ(*at("f").node().number(), 12.0);
  EXPECT_TRUE(at("b").node().boolean().value());
}

TEST(JsonNode, RangesChoicesAndUnknownFields) {
  const auto v = doc(R"({"big": 30, "word": "Peak", "o": {"b": 1, "c": 2, "d": 3}})");
  const auto o = *root(v).map();
  EXPECT_TRUE(fails_with(o.get("big")->node().integer(12, 24), {ErrorKind::Range, "$.big", "30 is outside 12..=24"}));
  // Matching is case-sensitive, and a word outside the list has the kind Type, not Range.
  EXPECT_TRUE(fails_with(o.get("word")->node().choice({"peak", "low_shelf"}),
                         {ErrorKind::Type, "$.word", "'Peak' is not one of: peak, low_shelf"}));
  EXPECT_EQ(*o.get("word")->node().choice({"x", "Peak"}), "Peak");
  // The reader keeps 1e999 as an infinity for this test to refuse.
  const json::Value huge = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(fails_with(json::Node(huge, "$.huge").number(), {ErrorKind::NonFinite, "$.huge", "number is not finite"}));
  // Members b, c and d meet the allowed names a and b. The first unknown one in document order, c,
  // is named and d is not mentioned. The allowed but absent a is no error: required fields are the
  // business of req.
  EXPECT_TRUE(fails_with(o.get("o")->node().object({"a", "b"}),
                         {ErrorKind::UnknownField, "$.o.c", "unknown field 'c' (allowed: a, b)"}));
  // With nothing allowed, even the first member is refused and the list in the message is empty.
  EXPECT_TRUE(fails_with(o.get("o")->node().object({}), {ErrorKind::UnknownField, "$.o.b", "unknown field 'b' (allowed: )"}));
  const auto empty = doc("{}");
  EXPECT_TRUE(root(empty).object({}).has_value());
}

TEST(JsonObj, MembersPathsAndMissingFields) {
  const auto v = doc(R"({"voice": {"sources": [[1, {"level": null}]]}, "z": 0})");
  const auto o = *root(v).map();
  EXPECT_FALSE(o.get("absent").has_value());
  EXPECT_TRUE(fails_with(o.req("absent"), {ErrorKind::Missing, "$.absent", "required field 'absent' is missing"}));
  const auto voice = *o.req("voice")->node().map();
  const auto outer = *voice.req("sources")->node().array();
  const auto inner = *outer[0].node().array();
  // Nested indexes are appended one after another, which lets an author find the value in the
  // text.
  EXPECT_EQ(inner[1].path(), "$.voice.sources[0][1]");
  const auto level = inner[1].node().map()->get("level");
  ASSERT_TRUE(level.has_value());  // null is present
  EXPECT_EQ(level->path(), "$.voice.sources[0][1].level");
  EXPECT_TRUE(fails_with(level->node().number(),
                         {ErrorKind::Type, "$.voice.sources[0][1].level", "expected a number, found null"}));
  const auto entries = o.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].first, "voice");
  EXPECT_EQ(entries[1].second.path(), "$.z");
  // An error raised on an object carries the object's own path, here the root.
  EXPECT_EQ(o.error(ErrorKind::Type, "m").path, "$");
}

TEST(JsonLists, TypeNamesPositionsAndCollect) {
  const auto v = doc(R"([{"type": "modal"}, 3, {"type": 4}, {}, {"type": "bowed"}])");
  const auto list = *root(v).array();
  // An element that is a number, has a type that is not text, or has no type gives an empty name.
  // The list keeps its length, so positions still match the elements.
  EXPECT_EQ(json::type_names(list), (std::vector<std::string>{"modal", "", "", "", "bowed"}));
  const std::size_t picks[] = {4, 0};
  const auto picked = json::at_positions(list, picks);
  // Picked first but still called $[4]: elements keep the path of their original position.
  EXPECT_EQ(picked[0].path(), "$[4]");
  const auto maps = json::collect(std::span<const json::Owned>(list), [](const json::Owned& e) { return e.node().map(); });
  // One element that is not an object turns the whole collected result into its error.
  EXPECT_TRUE(fails_with(maps, {ErrorKind::Type, "$[1]", "expected an object, found a number"}));
}

}  // namespace
