/*
 * Pins the argument checker's verdicts and its exact messages, then the limits built into the
 * shared schema pieces and the skill tools' schemas. Schemas and values are mostly written as JSON
 * text, parsed by one helper and handed to the checker with "$" as the root of the reported path.
 * A second helper flattens the outcome to a string, so a table row can state acceptance and
 * refusal in the same column. Later tests call the checker directly on built schemas and look at
 * whether an issue came back, or at its path or message.
 */
#include "mcp/src/schema.h"

#include <gtest/gtest.h>

#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/skills.h"

namespace {

namespace json = vorn_base::json;
using json::Value;
using vorn_mcp::schema::at;

// A typo in a test's JSON is reported with its text, and the null returned in its place lets the
// other rows still run.
Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// "" when accepted, else "path: message".
std::string check(std::string_view schema, std::string_view value) {
  // The "$" given here is what nested paths grow from, as in "$.hits[3].step" for the fourth entry
  // of an array.
  auto issue = at(doc(schema), doc(value), "$");
  return issue ? issue->path + ": " + issue->message : "";
}

TEST(McpSchema, Rules) {
  struct Case {
    std::string_view schema, value, issue;
  };
  // Some rows fix choices that are easy to upset. 5.0 counts as an integer, yet an enum of 1
  // refuses 1.0. A missing required name is reported before a wrongly typed property, so {"a":1}
  // complains about 'b'. Only the first problem is given: {} lacks both 'a' and 'b' but names 'a'.
  // A pattern is not judged, so "b" passes "^a$".
  const Case cases[] = {
      {"true", "[1]", ""},
      {R"({"type":"integer"})", "5", ""},
      {R"({"type":"integer"})", "5.0", ""},
      {R"({"type":"integer"})", "5.5", "$: expected integer, got number"},
      {R"({"type":["integer","number"]})", "\"a\"", "$: expected integer or number, got string"},
      {R"({"type":"number"})", "5", ""},
      {R"({"type":7})", "5", "$: expected , got integer"},
      {R"({"enum":["a","b"]})", "\"c\"", R"($: expected one of "a", "b")"},
      {R"({"enum":[1]})", "1.0", "$: expected one of 1"},
      {R"({"enum":[{"a":1,"b":2}]})", R"({"b":2,"a":1})", ""},
      {R"({"maximum":59.5})", "60", "$: 60 is above the maximum 59.5"},
      {R"({"minimum":0.25})", "0", "$: 0 is below the minimum 0.25"},
      {R"({"exclusiveMinimum":0})", "0", "$: 0 is outside the allowed open interval"},
      {R"({"maxLength":3})", "\"\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB5\"", ""},
      {R"({"maxLength":3})", "\"abcd\"", "$: must have at most 3 characters"},
      {R"({"minLength":-1})", "\"\"", ""},
      {R"({"maxItems":1})", "[1,2]", "$: takes at most 1 items"},
      {R"({"minItems":2})", "[1]", "$: needs at least 2 items"},
      {R"({"properties":{"hits":{"items":{"properties":{"step":{"type":"integer"}}}}}})",
       R"({"hits":[{},{},{},{"step":"x"}]})", "$.hits[3].step: expected integer, got string"},
      {R"({"required":["a","b"]})", "{}", "$: 'a' is required"},
      {R"({"required":["b"],"properties":{"a":{"type":"string"}}})", R"({"a":1})", "$: 'b' is required"},
      {R"({"properties":{"x":{},"y":{}},"additionalProperties":false})", R"({"z":1})",
       "$.z: unknown argument (allowed: x, y)"},
      {R"({"additionalProperties":{"type":"number"}})", R"({"m":"a"})", "$.m: expected number, got string"},
      {R"({"pattern":"^a$"})", "\"b\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.schema, c.value), c.issue) << c.schema << " / " << c.value;
}

TEST(McpSchema, OneOfPicksTheBranchByKind) {
  std::string_view schema = R"({"oneOf":[
    {"properties":{"kind":{"enum":["move"]},"to":{"type":"integer"}},"required":["kind","to"]},
    {"properties":{"kind":{"enum":["remove"]}},"required":["kind"]}]})";
  EXPECT_EQ(check(schema, R"({"kind":"move","to":1})"), "");
  // Both branches refuse this value: the first lacks 'to', the second wants another kind. The
  // message must come from the branch whose kind matches, as that tells the caller what to add.
  EXPECT_EQ(check(schema, R"({"kind":"move"})"), "$: 'to' is required");
  // No branch lists this kind, so there is no closer message to give than the general one.
  EXPECT_EQ(check(schema, R"({"kind":"jump"})"), "$: does not match one of the supported actions");
  // Two branches accept it: refused even though the chosen branch accepts.
  EXPECT_EQ(check(R"({"oneOf":[{"type":"integer"},{"type":"number"}]})", "3"),
            "$: does not match one of the supported actions");
}

TEST(McpBuilders, SharedPiecesKeepTheirLimits) {
  using namespace vorn_mcp::tools;
  // Comparing the dumped text fixes the key order too, and shows that "required" is written even
  // when it is empty.
  EXPECT_EQ(json::dump(object(Value::object(), {})),
            R"({"type":"object","additionalProperties":false,"properties":{},"required":[]})");
  // An id is accepted at 64 characters and refused at 65 or when empty; the path below turns at
  // 4096 in the same way.
  Value id = instrument_id("d");
  EXPECT_FALSE(at(id, Value(std::string(64, 'a')), "$"));
  EXPECT_TRUE(at(id, Value(std::string(65, 'a')), "$"));
  EXPECT_TRUE(at(id, Value(""), "$"));
  Value path = file_path("d");
  EXPECT_FALSE(at(path, Value(std::string(4096, 'a')), "$"));
  EXPECT_TRUE(at(path, Value(std::string(4097, 'a')), "$"));

  Value controls = controls_schema();
  EXPECT_EQ(at(controls, doc(R"({"volume":1})"), "$")->path, "$.volume");
  EXPECT_FALSE(at(controls, doc(R"({"attack":10,"release":30,"macros":{"any":0.5},"parameters":{"a.b":2}})"), "$"));
  // Each value steps just outside what is allowed: attack 10 and release 30 pass in the check
  // above, 10.5 and 31 do not.
  for (std::string_view bad : {R"({"attack":10.5})", R"({"release":31})", R"({"brightness":4.1})", R"({"reverb":1.01})"}) {
    EXPECT_TRUE(at(controls, doc(bad), "$")) << bad;
  }
  Value source = object(source_properties(), {});
  // Each of the five empty entries also lacks its 'character', so this message shows that the
  // array's length is judged before its entries.
  EXPECT_EQ(at(source, doc(R"({"characters":[{},{},{},{},{}]})"), "$")->message, "takes at most 4 items");
  EXPECT_EQ(at(source, doc(R"({"characters":[{"mode":"replace"}]})"), "$")->message, "'character' is required");
  EXPECT_TRUE(at(source, doc(R"({"characters":[{"character":"x","mode":"mix"}]})"), "$"));

  // Halves go away from zero, where rounding to even would give 2.0 and -2.0. The result stays a
  // floating-point value, which is why the dump shows "3.0" and not "3".
  EXPECT_EQ(json::dump(round(2.5, 0)), "3.0");
  EXPECT_EQ(json::dump(round(-2.5, 0)), "-3.0");
  EXPECT_EQ(json::dump(round(1.23456, 2)), "1.23");
  // Infinity has no JSON number, so it becomes null.
  EXPECT_TRUE(round(1.0 / 0.0, 2).is_null());
}

TEST(McpSkillSchemas, PublishedShapes) {
  auto rows = vorn_mcp::tools::skills::tools();
  // The rows are read by position below, so a changed count must end the test here.
  ASSERT_EQ(rows.size(), 3u);
  Value save = rows[2].schema();
  EXPECT_EQ(json::dump(save["required"]), R"(["title","description","body"])");
  EXPECT_EQ(json::dump(save["properties"]["name"]),
            R"({"type":"string","minLength":1,"maxLength":64,"pattern":"^[a-z0-9]+(-[a-z0-9]+)*$","description":"The skill's id; made from the title when omitted."})");
  EXPECT_EQ(json::dump(save["properties"]["summary"]),
            R"({"type":"string","maxLength":120,"description":"One plain line of what it gives (the list's second line); the description's first sentence when omitted."})");
  EXPECT_TRUE(at(save, doc(R"({"title":"t","description":"d"})"), "$"));
  EXPECT_TRUE(at(save, doc(R"({"title":"t","description":"d","body":"b","icon":"flute"})"), "$"));
  // All three required fields are present, which leaves the 81-character title as the reason for
  // refusal.
  EXPECT_TRUE(at(save, Value::object({{"title", std::string(81, 't')}, {"description", "d"}, {"body", "b"}}), "$"));
  EXPECT_FALSE(at(save, doc(R"({"title":"t","description":"d","body":"b","icon":"tape","replace":true})"), "$"));
  EXPECT_TRUE(at(rows[1].schema(), doc(R"({"name":""})"), "$"));
  EXPECT_TRUE(at(rows[0].schema(), doc(R"({"any":1})"), "$"));
}

}  // namespace
