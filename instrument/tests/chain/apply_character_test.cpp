/*
 * Checks apply_character, which works a character document into one section of an instrument
 * definition and returns the new definition as text. Fixtures are JSON strings: each test builds a
 * definition and a character, runs them in replace or append mode, and parses the result to
 * compare member order, block ids and words. The append tests also compile the result, because a
 * merged chain is only useful if the builder gives its blocks the names the merge counted on. The
 * last tests look at the raw text and at the errors for broken input or a result that fails to
 * compile.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/chain/apply_character.h"
#include "instrument/src/compile/document.h"
#include "instrument/tests/helpers.h"

namespace vorn_instrument {
namespace {

using chain::apply_character;
using error::ErrorKind;
using Value = vorn_base::json::Value;

// A definition with an attitude section of its own: "input" named by id and
// an unnamed eq, and a gain of 0.5 written as a decimal and a program as an
// integer, whose forms the result must keep.
constexpr std::string_view definition = R"({
  "format": "vorn.instrument/1",
  "id": "test-sine",
  "name": "Test sine",
  "gm_program": 4,
  "license": "CC0-1.0",
  "voice": {
    "sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1.0}]}],
    "chain": [{"type": "lowpass", "cutoff": 8000}],
    "envelope": {"level": 0.5}
  },
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 4.7}],
  "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}},
  "attitude": {
    "name": "Own",
    "words": ["warm", "round"],
    "axes": {"x": 0.2, "y": 0.8},
    "chain": [{"type": "gain", "id": "input", "gain_db": -3}, {"type": "eq", "bands": [{"shape": "peak"}]}]
  },
  "description": "last member"
})";

// The words and chain arguments are raw JSON arrays pasted in unescaped. Since extra lands between
// them, it must be empty or begin with a comma, as the axes of hazy do.
std::string character(std::string_view field, std::string_view words, std::string_view chain,
                      std::string_view extra = "") {
  return R"({"format": "vorn.character/1", "field": ")" + std::string(field) +
         R"(", "id": "hazy", "name": "Hazy", "description": "A soft haze.", "words": )" + std::string(words) +
         std::string(extra) + R"(, "chain": )" + std::string(chain) + "}";
}

// The ids are picked to clash when appended: "input" and "eq" meet the definition's own blocks,
// and "input_2" meets the new name that the first block receives. The "author" member is there to
// show that it does not reach the section.
const std::string hazy = character("attitude", R"(["warm", "hazy"])",
                                   R"([{"type": "gain", "id": "input"}, {"type": "eq", "id": "eq", "bands": [{"shape": "peak"}]},
                                       {"type": "gain", "id": "input_2"}])",
                                   R"(, "axes": {"x": 0.3, "y": 0.4}, "author": "someone")");

// Uses EXPECT because an ASSERT macro returns without a value and so cannot stand in a function
// that returns a Value. On an error the test is marked as failed and an empty Value comes back.
Value applied(std::string_view def, std::string_view chr, bool append) {
  const auto text = apply_character(def, chr, append);
  EXPECT_TRUE(text) << (text ? "" : text.error().debug());
  return text ? test::doc(*text) : Value{};
}

// Lists member names in iteration order, so a test can pin where a member sits as well as that it
// exists.
std::vector<std::string> keys(const Value& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// An unnamed block shows as "-", which cannot be mistaken for a real id because ids start with a
// letter. The tests can thus see that a block was left unnamed.
std::vector<std::string> ids(const Value& chain) {
  std::vector<std::string> out;
  for (const Value& block : chain) out.push_back(block.contains("id") ? block["id"].get<std::string>() : "-");
  return out;
}

TEST(ApplyCharacter, ReplaceTakesTheSectionsPlace) {
  // In replace mode the old chain is gone, so "input", "eq" and "input_2" keep their names as
  // written.
  const Value d = applied(definition, hazy, false);
  EXPECT_EQ(keys(d), keys(test::doc(definition))) << "the attitude keeps its place";
  // The character's id is stored under "character", while its "format", "field" and "author" are
  // left out. The definition's own name, words and axes do not survive.
  EXPECT_EQ(d["attitude"], test::doc(R"({"name": "Hazy", "description": "A soft haze.", "words": ["warm", "hazy"],
                                         "character": "hazy", "axes": {"x": 0.3, "y": 0.4},
                                         "chain": [{"type": "gain", "id": "input"},
                                                   {"type": "eq", "id": "eq", "bands": [{"shape": "peak"}]},
                                                   {"type": "gain", "id": "input_2"}]})"));
}

TEST(ApplyCharacter, ReplaceAndAppendWithoutASectionAddItLast) {
  Value bare = test::doc(definition);
  // With no section to append to, append gives the same kind of section as replace, including the
  // "character" member that a true append does not write.
  bare.erase("attitude");
  const std::string plain = character("attitude", R"(["hazy"])", R"([{"type": "gain"}])");
  for (const bool append : {false, true}) {
    const Value d = applied(vorn_base::json::dump(bare), plain, append);
    EXPECT_EQ(keys(d).back(), "attitude") << "append " << append;
    EXPECT_FALSE(d["attitude"].contains("axes")) << "a character without axes gives a section without them";
    EXPECT_EQ(keys(d["attitude"]), (std::vector<std::string>{"name", "description", "words", "character", "chain"}));
  }
}

TEST(ApplyCharacter, AppendNamesBlocksPastTakenNames) {
  // Traced through: "input" is taken, so it becomes "input_2". The definition's unnamed eq counts
  // as "eq", so the appended one becomes "eq_2". Finally "input_2" is no longer free and becomes
  // "input_2_2". Names must be claimed block by block for the last step to come out right.
  const Value d = applied(definition, hazy, true);
  const Value& section = d["attitude"];
  // input_2 is taken by the first appended block by the time the third comes.
  EXPECT_EQ(ids(section["chain"]), (std::vector<std::string>{"input", "-", "input_2", "eq_2", "input_2_2"}));
  // "warm" is in both lists and is kept once, at its first position.
  EXPECT_EQ(section["words"], test::doc(R"(["warm", "round", "hazy"])"));
  // Appending adds blocks and words only. The section keeps its own name and axes, and gets no
  // "character" mark because it is no longer just that character.
  EXPECT_EQ(section["name"], "Own");
  EXPECT_EQ(section["axes"], test::doc(R"({"x": 0.2, "y": 0.8})"));
  EXPECT_FALSE(section.contains("character"));

  // The result compiles to the same instrument as the section written by hand.
  Value by_hand = test::doc(definition);
  // Only the chain and words are copied over, so the remaining members are the definition's
  // originals.
  by_hand["attitude"]["chain"] = section["chain"];
  by_hand["attitude"]["words"] = section["words"];
  const auto a = compile::compile_value(d);
  const auto b = compile::compile_value(by_hand);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->chain && b->chain);
  // Must stop the test on a mismatch, since the loop below indexes five blocks in both chains.
  ASSERT_EQ(a->chain->blocks.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(a->chain->blocks[i].id, b->chain->blocks[i].id);
  EXPECT_EQ(a->chain->parameters.size(), b->chain->parameters.size());
  EXPECT_EQ(a->chain->cost, b->chain->cost);
}

TEST(ApplyCharacter, AppendSkipsTheNamesUnnamedBlocksTake) {
  // Two unnamed eqs are "eq" and "eq_2" to the builder, so an appended
  // "eq_2" must move on to "eq_2_2" rather than be refused as used twice;
  // likewise an appended unnamed gain holds "gain_2" before an appended
  // "gain_2" arrives.
  Value twice = test::doc(definition);
  // Three unnamed blocks, which the builder will call "eq", "eq_2" and "gain".
  twice["attitude"]["chain"] = test::doc(R"([{"type": "eq", "bands": [{"shape": "peak"}]},
                                             {"type": "eq", "bands": [{"shape": "peak"}]}, {"type": "gain"}])");
  const std::string named = character("attitude", R"(["hazy"])",
                                      R"([{"type": "eq", "id": "eq_2", "bands": [{"shape": "peak"}]},
                                          {"type": "gain"}, {"type": "gain", "id": "gain_2"}])");
  const Value d = applied(vorn_base::json::dump(twice), named, true);
  // A clash adds a suffix to the whole id, so "eq_2" turns into "eq_2_2" and not "eq_3". The
  // appended unnamed gain stays unnamed in the document, though its future name is already
  // reserved.
  EXPECT_EQ(ids(d["attitude"]["chain"]), (std::vector<std::string>{"-", "-", "-", "eq_2_2", "-", "gain_2_2"}));
  const auto compiled = compile::compile_value(d);
  ASSERT_TRUE(compiled) << compiled.error().debug();
  std::vector<std::string> built;
  for (const auto& block : compiled->chain->blocks) built.push_back(block.id);
  // Shows that the names reserved during the merge are the ones the builder gives: the fifth
  // block, "-" above, is built as "gain_2".
  EXPECT_EQ(built, (std::vector<std::string>{"eq", "eq_2", "gain", "eq_2_2", "gain_2", "gain_2_2"}));
}

TEST(ApplyCharacter, MergesWordsUpToEight) {
  Value seven = test::doc(definition);
  seven["attitude"]["words"] = test::doc(R"(["a", "b", "c", "d", "e", "f", "g"])");
  // The empty chain is accepted, so only the words change here.
  const std::string three = character("attitude", R"(["a", "x", "y"])", "[]");
  const Value d = applied(vorn_base::json::dump(seven), three, true);
  // "a" is a duplicate, "x" fills the eighth place and "y" is dropped without an error.
  EXPECT_EQ(d["attitude"]["words"], test::doc(R"(["a", "b", "c", "d", "e", "f", "g", "x"])"));
  Value none = test::doc(definition);
  none["attitude"].erase("words");
  const Value added = applied(vorn_base::json::dump(none), three, true);
  // A section without words gains the member at its end, with the character's full list.
  EXPECT_EQ(keys(added["attitude"]).back(), "words");
  EXPECT_EQ(added["attitude"]["words"], test::doc(R"(["a", "x", "y"])"));
}

TEST(ApplyCharacter, EnvironmentLeavesTheAttitudeAlone) {
  // The character's field picks the section to change. The definition has no environment, so both
  // modes create one.
  const std::string room = character("environment", R"(["wide"])", R"([{"type": "reverb"}])");
  for (const bool append : {false, true}) {
    const Value d = applied(definition, room, append);
    EXPECT_EQ(d["attitude"], test::doc(definition)["attitude"]) << "append " << append;
    EXPECT_EQ(d["environment"]["character"], "hazy");
  }
}

TEST(ApplyCharacter, TextKeepsNumberFormsAndLayout) {
  // Checks the raw text, because comparing parsed values might not tell 1.0 from 1.
  const auto text = apply_character(definition, hazy, false);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"gm_program\": 4,"), std::string::npos) << *text;
  EXPECT_NE(text->find("\"level\": 1.0"), std::string::npos) << "a decimal stays a decimal";
  // The output is indented by two spaces, keeps the first member first and ends at the closing
  // brace with no newline after it.
  EXPECT_TRUE(text->starts_with("{\n  \"format\": \"vorn.instrument/1\",\n"));
  EXPECT_EQ(text->back(), '}');
}

TEST(ApplyCharacter, Errors) {
  // The texts are owned strings because several rows are built from temporaries, which views would
  // outlive.
  struct Case {
    const char* what;
    std::string definition;
    std::string character;
    bool append;
    test::Expected error;  // an empty message: only kind and path are pinned
  };
  Value text_section = test::doc(definition);
  text_section["attitude"] = "warm";
  Value no_chain = test::doc(definition);
  no_chain["attitude"].erase("chain");
  // One such saturation costs 6500 units and fits the budget alone. With the two appended it is
  // 19500, reported as 195 against 160, so the error can only come from compiling the merged
  // result.
  Value heavy = test::doc(definition);
  heavy["attitude"]["chain"] = test::doc(R"([{"type": "saturation", "oversampling": 4}])");
  const Case cases[] = {
      {"definition syntax", "{", hazy, false, {ErrorKind::Json, "$", ""}},
      {"character syntax", std::string(definition), "{", false, {ErrorKind::Json, "$", ""}},
      {"character error", std::string(definition), character("attitude", "[]", "[]"), false,
       {ErrorKind::Missing, "$", "a character needs a few words"}},
      {"definition not an object", "[1]", hazy, false, {ErrorKind::Type, "$", "a definition is an object"}},
      {"section is a text", vorn_base::json::dump(text_section), hazy, true,
       {ErrorKind::Type, "$.attitude", "expected an object"}},
      {"section without chain", vorn_base::json::dump(no_chain), hazy, true,
       {ErrorKind::Missing, "$.attitude.chain", "required field 'chain' is missing"}},
      {"the result does not compile", vorn_base::json::dump(heavy),
       character("attitude", R"(["x"])", R"([{"type": "saturation", "oversampling": 4}, {"type": "saturation", "oversampling": 4}])"),
       true, {ErrorKind::OverBudget, "$", "bus chain cost 195 exceeds the budget of 160 (1218.75 ns per bus-sample)"}},
  };
  for (const Case& c : cases) {
    const auto got = apply_character(c.definition, c.character, c.append);
    // Must stop on an unexpected success, since error() is read next.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().kind, c.error.kind) << c.what << ": " << got.error().debug();
    EXPECT_EQ(got.error().path, c.error.path) << c.what << ": " << got.error().debug();
    if (!c.error.message.empty()) {
      EXPECT_EQ(got.error().message, c.error.message) << c.what;
    }
  }
  // Both documents report a syntax error as Json at "$", so the prefix is what tells them apart.
  // Only the start is compared because the parser's own wording follows it.
  const auto bad = apply_character("{", hazy, false);
  EXPECT_TRUE(bad.error().message.starts_with("definition is not valid JSON: ")) << bad.error().message;
  const auto bad_character = apply_character(definition, "nope", false);
  EXPECT_TRUE(bad_character.error().message.starts_with("character is not valid JSON: "))
      << bad_character.error().message;
}

}  // namespace
}  // namespace vorn_instrument
