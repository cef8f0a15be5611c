/*
 * Holds the block catalog and the JSON schema definitions to exact texts, and checks that they
 * agree with the builder that takes the blocks they describe. The catalog test pins the order of
 * the entries and then addresses them by index, so a block added in the middle shifts those
 * indices. The schema tests walk chain::sample_kinds(), whose names reappear as chain_
 * definitions, and try a minimal block of each kind on a Builder. Two tests write JSON to the test
 * directory and have jq or Python's jsonschema read it, so both tools must be installed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/chain/builder.h"
#include "instrument/src/chain/catalog.h"
#include "instrument/src/chain/sample_kinds.h"
#include "instrument/src/chain/schema.h"
#include "instrument/src/rack/document.h"
#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument;
using vorn_base::json::Value;
namespace bj = vorn_base::json;

using test::keys;

TEST(BlockCatalog, EntriesFieldsAndOptions) {
  const Value catalog = chain::block_catalog();
  EXPECT_EQ(keys(catalog), "max_blocks,bus_budget_units,parameter_ids,values,axes,blocks");
  EXPECT_EQ(bj::dump(catalog["axes"]),
            "[{\"field\":\"attitude\",\"x\":\"clean \u2194 worn\",\"y\":\"gentle \u2194 pushed\"},"
            "{\"field\":\"environment\",\"x\":\"close \u2194 far\",\"y\":\"small \u2194 vast\"}]");
  std::string names;
  for (const Value& entry : catalog["blocks"]) {
    names += bj::find_str(entry, "block").value_or("?");
    names += ",";
    EXPECT_EQ(keys(entry), "block,types,fields,options,parameters");
    for (const Value& p : entry["parameters"]) EXPECT_EQ(keys(p), "name,unit,min,max,default,glide_seconds,per_band");
  }
  // The indices below rest on this order, counted from zero: 0 is eq, 2 the compressor, 7 and 8
  // the two reverbs, 12 gain and 19 string_resonance.
  EXPECT_EQ(names,
            "eq,dynamic_eq,compressor,limiter,saturation,tape,noise_floor,reverb (fdn),reverb (impulse),delay,chorus,"
            "width,gain,envelope_filter,rotary,motion,drawbars,motor,soundboard,string_resonance,tremolo,transient,"
            "scanner,plate,phaser,flanger,spring,amp,crush,");
  const Value& blocks = catalog["blocks"];
  // Both entries are written with the type reverb, and the algorithm option tells them apart.
  for (const std::size_t reverb : {7u, 8u}) {
    EXPECT_EQ(bj::dump(blocks[reverb]["types"]), R"(["reverb"])");
    EXPECT_EQ(bj::dump(blocks[reverb]["fields"]), R"(["environment"])");
  }
  EXPECT_EQ(bj::dump(blocks[8]["options"]),
            R"({"algorithm":"impulse","impulse":"{\"path\": \"<relative .wav in the instrument folder>\"} or )"
            R"({\"rate\", \"left\", \"right\"?} inline"})");
  EXPECT_EQ(bj::dump(blocks[10]["types"]), R"(["chorus","ensemble"])");
  EXPECT_EQ(bj::dump(blocks[12]["types"]), R"(["gain","trim"])");
  EXPECT_EQ(bj::dump(blocks[3]["fields"]), R"(["attitude","environment"])");
  EXPECT_EQ(bj::dump(blocks[9]["options"]), "{}");
  EXPECT_EQ(bj::dump(blocks[2]["options"]),
            R"({"key":{"choices":["self","notes","beat","track"],"or":{"track":"0..=7"}},"detector":["peak","rms"]})");
  EXPECT_EQ(bj::dump(blocks[19]["options"]),
            R"({"lowest":{"keys":"21..=108","default":28},"highest":{"keys":"21..=108","default":75},)"
            R"("step":[1,2],"max_strings":48})");
  // Band parameters once each, flagged.
  std::string eq;
  for (const Value& p : blocks[0]["parameters"]) {
    eq += std::string(bj::find_str(p, "name").value_or("?")) + (*bj::find_bool(p, "per_band") ? "*" : "") + ",";
  }
  EXPECT_EQ(eq, "frequency*,q*,gain_db*,mix,");
  EXPECT_EQ(bj::dump(blocks[0]["parameters"][1]["default"]), "0.7071");
  // Defaults are shown to four decimals with halves rounded away from zero: 0.00005 becomes 0.0001
  // and -0.00005 becomes -0.0001, while 0.00004 drops to 0. The comparison is exact, so the result
  // has to be the same double as the literal, not merely close to it.
  const std::pair<double, double> rounding[] = {
      {0.00005, 0.0001}, {-0.00005, -0.0001}, {0.12344, 0.1234}, {0.00004, 0.0}, {20000, 20000}, {-0.6, -0.6}};
  for (const auto& [value, shown] : rounding) EXPECT_EQ(chain::catalog_default(value), shown) << value;
  const std::filesystem::path file = std::filesystem::path(VORN_TEST_BINARY_DIR) / "block_catalog.json";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before jq opens it. jq's keys_unsorted keeps the order of the text, whereas plain keys would
  // sort and hide a change of order.
  std::ofstream(file) << bj::dump(catalog);
  EXPECT_EQ(test::run("jq -c 'keys_unsorted, (.blocks[1] | keys_unsorted), (.blocks[1].options | keys_unsorted)' " +
                file.string()),
            "[\"max_blocks\",\"bus_budget_units\",\"parameter_ids\",\"values\",\"axes\",\"blocks\"]\n"
            "[\"block\",\"types\",\"fields\",\"options\",\"parameters\"]\n[\"key\",\"bands\"]\n");
}

TEST(ChainSchema, DefinitionsInOrder) {
  const Value defs = chain::schema_defs();
  // One expression definition, 29 block kinds and five closing entries make the 35 counted below.
  std::string names = "chain_expression";
  for (const auto& [name, kind] : chain::sample_kinds()) names += ",chain_" + std::string(name);
  names += ",attitude_chain,attitude_section,environment_chain,environment_section,chain_words";
  EXPECT_EQ(keys(defs), names);
  EXPECT_EQ(defs.size(), 35u);
  EXPECT_EQ(bj::dump(defs), bj::dump(chain::schema_defs()));

  EXPECT_EQ(bj::dump(defs["chain_chorus"]["properties"]["rate"]),
            R"({"description":"0.05..8 Hz, default 0.6. A number or an expression.","oneOf":[{"type":"number",)"
            R"("minimum":0.05,"maximum":8.0},{"$ref":"#/$defs/chain_expression"}]})");
  EXPECT_EQ(bj::find_str(defs["chain_eq"]["properties"]["bands"]["items"]["properties"]["q"], "description"),
            std::optional<std::string_view>("0.1..18, default 0.7071. A number or an expression."));
  EXPECT_EQ(bj::find_str(defs["chain_compressor"]["properties"]["ratio"], "description"),
            std::optional<std::string_view>("1..30 :1, default 3. A number or an expression."));
  for (const auto& [name, kind] : chain::sample_kinds()) {
    const Value& def = defs["chain_" + std::string(name)];
    EXPECT_EQ(keys(def), "type,additionalProperties,required,properties") << name;
    const std::string required = bj::dump(def["required"]);
    // A plain reverb needs just its type, since a reverb that names no algorithm is the fdn one;
    // an impulse reverb has to name the algorithm and bring the impulse.
    if (name == "eq" || name == "dynamic_eq") {
      EXPECT_EQ(required, R"(["type","bands"])");
    } else if (name == "impulse") {
      EXPECT_EQ(required, R"(["type","algorithm","impulse"])");
    } else {
      EXPECT_EQ(required, R"(["type"])") << name;
    }
    // These two kinds answer to two type names each, chorus or ensemble and gain or trim, so their
    // type is an enum.
    const bool two = name == "chorus" || name == "gain";
    EXPECT_EQ(bj::find(def["properties"]["type"], "enum") != nullptr, two) << name;
    // Every bound is finite, so every minimum and maximum is written.
    for (const auto& row : kind.params()) EXPECT_TRUE(std::isfinite(row.min) && std::isfinite(row.max)) << name;
  }
  EXPECT_EQ(bj::dump(defs["chain_impulse"]["properties"]["type"]), R"({"const":"reverb"})");
  EXPECT_EQ(bj::dump(defs["chain_reverb"]["properties"]["algorithm"]), R"({"const":"fdn"})");
  const std::string attitude = bj::dump(defs["attitude_chain"]);
  // The closing quote in the first pattern ends the reference, so it can't match a longer name
  // that begins the same way. Without these three kinds the attitude is left with 26 of the 29.
  for (const char* absent : {"chain_reverb\"", "chain_impulse", "chain_plate"}) {
    EXPECT_EQ(attitude.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(defs["attitude_chain"]["items"]["oneOf"].size(), 26u);
  EXPECT_EQ(defs["environment_chain"]["items"]["oneOf"].size(), 10u);
  EXPECT_EQ(bj::dump(defs["environment_chain"]["items"]["oneOf"][0]), R"({"$ref":"#/$defs/chain_limiter"})");
}

// The fields the catalog and the schema state are the ones the builder takes.
TEST(ChainSchema, FieldsAgreeWithTheBuilder) {
  for (const auto& [name, kind] : chain::sample_kinds()) {
    // impulse is a kind but not a type: in a document it is a reverb whose algorithm is impulse.
    std::string type = name == "impulse" ? "reverb" : std::string(name);
    std::string block = R"({"type": ")" + type + "\"";
    if (name == "eq" || name == "dynamic_eq") block += R"(, "bands": [{"shape": "peak"}])";
    if (name == "impulse") block += R"(, "algorithm": "impulse", "impulse": {"path": "a.wav"})";
    block += "}";
    const Value value = test::doc(block);
    const chain::SampleFields where = chain::sample_fields(name);
    for (const chain::Field field : {chain::Field::Attitude, chain::Field::Environment}) {
      // A fresh builder for each try keeps whatever an earlier block left behind out of the
      // answer. Refusals count as much as acceptances: a block taken in a field that
      // sample_fields() denies fails here too.
      chain::Builder b = chain::Builder::create({}, {});
      const bool taken = b.block(field, test::root(value), 0).has_value();
      EXPECT_EQ(taken, field == chain::Field::Attitude ? where.attitude : where.environment) << block;
    }
  }
}

// Both oracles' view of the definitions: a valid 2020-12 schema, and every
// unit of the shipped chains (without "on") is one of the block definitions.
TEST(ChainSchema, ValidSchemaThatTheShippedChainsMeet) {
  Value schema = Value::object();
  schema["$schema"] = "https://json-schema.org/draft/2020-12/schema";
  schema["$defs"] = chain::schema_defs();
  // schema_defs() has no name entry, so one is supplied here: a lowercase letter, then up to 23
  // more letters, digits or underscores.
  schema["$defs"]["name"] = test::doc(R"({"type": "string", "pattern": "^[a-z][a-z0-9_]{0,23}$"})");
  Value units = Value::array();
  for (const auto& document : rack::shipped_chains()) {
    for (const auto& unit : document.units) units.push_back(unit.block());
  }
  Value input = Value::object();
  input["schema"] = std::move(schema);
  input["units"] = std::move(units);
  const std::filesystem::path file = std::filesystem::path(VORN_TEST_BINARY_DIR) / "chain_schema_check.json";
  std::ofstream(file) << bj::dump(input);
  // The script sets a $ref beside the schema's own members, which draft 2020-12 allows, and so
  // tries a unit against one block definition at a time while $defs stays reachable. At least one
  // has to accept it. chain_expression and chain_words are filtered out because they describe no
  // block.
  const std::string script = R"(
import json, sys
from jsonschema import Draft202012Validator
data = json.load(open(sys.argv[1]))
schema = data["schema"]
Draft202012Validator.check_schema(schema)
names = [n for n in schema["$defs"] if n.startswith("chain_") and n not in ("chain_expression", "chain_words")]
assert len(names) == 29, len(names)
for unit in data["units"]:
    ok = [n for n in names if Draft202012Validator(dict(schema, **{"$ref": "#/$defs/" + n})).is_valid(unit)]
    if not ok:
        print("no definition takes", json.dumps(unit))
print("checked", len(data["units"]))
)";
  const std::filesystem::path check = std::filesystem::path(VORN_TEST_BINARY_DIR) / "chain_schema_check.py";
  std::ofstream(check) << script;
  // Standard error is merged into the output, so a failed assertion or import shows up in the
  // compared text. The count of 20 also keeps an empty list of units from passing, and has to
  // follow the shipped chains.
  EXPECT_EQ(test::run("/usr/bin/python3 " + check.string() + " " + file.string() + " 2>&1"), "checked 20\n");
}

}  // namespace
