// Our argument checks against python-jsonschema: every schema the tool table
// builds is a valid schema, and on a table of arguments both accept and
// refuse alike ("pattern" aside, which the tools check themselves).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/src/json.h"
#include "mcp/src/schema.h"
#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/tool.h"
#include "mcp/tests/python_oracle.h"

namespace {

namespace json = vorn_base::json;
using json::Value;

// Reads the job file named by its first argument and prints one JSON object. "bad" pairs a
// schema's index with the first line of its error; "valid" holds one verdict per case, in the
// order given. The schema check goes by the draft a schema names itself and falls back to 2020-12,
// while the cases are judged by 2020-12 throughout.
constexpr const char* oracle = R"py(
import json, sys
from jsonschema import Draft202012Validator
from jsonschema.validators import validator_for
job = json.load(open(sys.argv[1]))
bad = []
for i, schema in enumerate(job["schemas"]):
    try:
        validator_for(schema, default=Draft202012Validator).check_schema(schema)
    except Exception as e:
        bad.append([i, str(e).splitlines()[0]])
valid = [Draft202012Validator(s).is_valid(v) for s, v in job["cases"]]
print(json.dumps({"bad": bad, "valid": valid}))
)py";

Value run_oracle(const Value& job) { return vorn_mcp::test::run_python("schema-oracle", oracle, job); }

// Text that does not parse marks the test as failed but still yields a null Value, so the caller
// carries on and reports the rest of its table.
Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(McpSchemaOracle, TableSchemasAndVerdictsAgree) {
  Value schemas = Value::array();
  std::vector<std::string> names;
  for (const vorn_mcp::tools::Tool& row : vorn_mcp::tools::all()) {
    // A row without a schema builder is left out of both lists, so position i in `names` belongs
    // to position i in `schemas`. The lookup below and the report of bad schemas both depend on
    // that pairing.
    if (row.schema == nullptr) continue;
    schemas.push_back(row.schema());
    names.emplace_back(row.name);
  }
  // An empty tool table would otherwise satisfy the schema check without testing anything.
  ASSERT_FALSE(names.empty());

  struct Case {
    Value schema;
    std::string value;
  };
  // Finds a tool's schema by the position of its name. The name has to be among those collected: a
  // miss gives an index equal to names.size(), one past the last schema.
  const auto schema_of = [&](std::string_view name) {
    return schemas[std::distance(names.begin(), std::ranges::find(names, name))];
  };
  const Value save = schema_of("save_skill");
  const Value put = schema_of("put_instrument");
  const Value patch = schema_of("patch_instrument");
  // Builds 257 sample entries; the comma is left out only before entry 0, which keeps the text
  // valid JSON.
  const std::string samples_257 = [] {
    std::string out = R"({"definition":{},"samples":[)";
    for (int i = 0; i < 257; ++i) out += std::string(i ? "," : "") + R"({"file":"a.wav","wav_base64":""})";
    return out + "]}";
  }();
  // This pair differs only in the length of the file name, 201 characters against 200, so a limit
  // between the two is tried from both sides.
  const std::string file_201 = R"({"definition":"{}","samples":[{"file":")" + std::string(201, 'f') + R"(","from":"/x"}]})";
  const std::string file_200 = R"({"definition":"{}","samples":[{"file":")" + std::string(200, 'f') + R"(","from":"/x"}]})";
  // No expected verdict is written here, since only agreement counts. The note string, for
  // example, is three code points in twelve bytes, so a check that counted bytes against maxLength
  // 3 would refuse it and differ from Python. Likewise 3 fits both integer and number, which
  // breaks oneOf's rule of exactly one match.
  const Case cases[] = {
      {doc(R"({"type":"integer"})"), "5.0"},
      {doc(R"({"type":"integer"})"), "5.5"},
      {doc(R"({"type":["integer","number"]})"), "\"a\""},
      {doc(R"({"enum":[{"a":1,"b":2}]})"), R"({"b":2,"a":1})"},
      {doc(R"({"maximum":59.5})"), "60"},
      {doc(R"({"minimum":0.25})"), "0.25"},
      {doc(R"({"exclusiveMinimum":0})"), "0"},
      {doc(R"({"exclusiveMaximum":1})"), "0.999"},
      {doc(R"({"maxLength":3})"), "\"\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB5\xF0\x9F\x8E\xB5\""},
      {doc(R"({"maxLength":3})"), "\"abcd\""},
      {doc(R"({"maxItems":1})"), "[1,2]"},
      {doc(R"({"minItems":2})"), "[1]"},
      {doc(R"({"required":["a","b"]})"), "{}"},
      {doc(R"({"properties":{"x":{},"y":{}},"additionalProperties":false})"), R"({"z":1})"},
      {doc(R"({"additionalProperties":{"type":"number"}})"), R"({"m":"a"})"},
      {doc(R"({"oneOf":[{"type":"integer"},{"type":"number"}]})"), "3"},
      {doc(R"({"oneOf":[{"type":"integer"},{"type":"string"}]})"), "3"},
      {vorn_mcp::tools::controls_schema(), R"({"attack":10,"release":30,"macros":{"any":0.5}})"},
      {vorn_mcp::tools::controls_schema(), R"({"reverb":1.01})"},
      {vorn_mcp::tools::controls_schema(), R"({"volume":1})"},
      {save, R"({"title":"t","description":"d","body":"b","icon":"tape","replace":true})"},
      {save, R"({"title":"t","description":"d"})"},
      {save, R"({"title":"t","description":"d","body":"b","icon":"flute"})"},
      {save, R"({"title":"t","description":"d","body":"b","replace":"yes"})"},
      {put, samples_257},
      {put, file_201},
      {put, file_200},
      {put, R"({"definition":{},"samples":[{"from":"/x"}]})"},
      {put, R"({"definition":{},"samples":[{"file":"a.wav","bytes":"x"}]})"},
      {put, R"({"definition":{},"drop_folder_characters":["attitude","environment"]})"},
      {put, R"({"definition":{},"drop_folder_characters":["chain"]})"},
      {put, R"({"definition":{},"drop_folder_characters":["attitude","environment","attitude"]})"},
      {patch, R"({"id":"keys","patch":"[]"})"},
      {patch, R"({"id":"keys","patch":{}})"},
      {patch, R"({"patch":[]})"},
      {schema_of("describe_parameters"), "{}"},
      {schema_of("list_instruments"), R"({"harmless":1})"},
      {schema_of("get_instrument"), R"({"id":""})"},
      {schema_of("remove_instrument"), R"({"id":")" + std::string(65, 'a') + R"("})"},
      {schema_of("apply_character"), R"({"instrument":"glass","character":{},"mode":"mix"})"},
      {schema_of("put_chain"), R"({"chain":"{}","overwrite":"no"})"},
  };
  Value job = Value::object();
  job["schemas"] = schemas;
  job["cases"] = Value::array();
  // The script unpacks each case as a schema and value pair, so the order inside this array
  // matters.
  for (const Case& c : cases) job["cases"].push_back(Value::array({c.schema, doc(c.value)}));

  const Value verdict = run_oracle(job);
  // The first element is an index into `schemas`, which also finds the tool's name.
  for (const Value& bad : verdict["bad"]) ADD_FAILURE() << names[bad[0].get<std::size_t>()] << ": " << bad[1];
  // Has to stop the test on a mismatch, because the loop below indexes both lists by the same i.
  ASSERT_EQ(verdict["valid"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The checker returns an issue on refusal and nothing on acceptance, hence the negation to
    // match Python's is_valid.
    const bool ours = !vorn_mcp::schema::at(cases[i].schema, doc(cases[i].value), "$").has_value();
    EXPECT_EQ(ours, verdict["valid"][i].get<bool>()) << json::dump(cases[i].schema) << " / " << cases[i].value;
  }
}

}  // namespace
