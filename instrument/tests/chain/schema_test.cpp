/*
 * Checks that the compiler and the two JSON schemas, the stored instrument one and the generated
 * character one, agree on what a document may contain. Key sets are compared by provoking the
 * compiler: compiler_keys plants an unknown key in a record and reads the allowed keys out of the
 * refusal, and describes looks for exactly that set in the schema. Whole documents go through
 * oracle_input, which writes both schemas and a list of labelled cases with their expected
 * verdicts to a JSON file. A Python script and a Node script then judge that file independently,
 * and each must print ok and nothing else.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/builtins/embedded.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/chain/schema.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/library/paths.h"
#include "instrument/src/rack/document.h"
#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument;
using vorn_base::json::Value;
namespace bj = vorn_base::json;

using test::keys;

// Parses the text anew on each call, so a test that indexes into the result or changes it works on
// its own copy.
Value stored() { return test::doc(chain::instrument_schema_text()); }

// Keys are compared as one comma-joined string, so a key that moves fails here just as one that is
// added or lost.
TEST(StoredSchema, LayoutAndTheGeneratedCopies) {
  const Value schema = stored();
  EXPECT_EQ(keys(schema), "$schema,$id,title,description,type,additionalProperties,required,properties,$defs");
  EXPECT_EQ(bj::find_str(schema, "$id"),
            std::optional<std::string_view>("https://vorn.invalid/schema/vorn.instrument-1.schema.json"));
  EXPECT_EQ(keys(schema["properties"]),
            "format,id,version,name,author,gm_program,tags,license,description,origin,instrument,voice,controls,bus,"
            "attitude,environment,body,macros,values,variations");
  EXPECT_EQ(bj::dump(schema["required"]),
            R"(["format","id","name","gm_program","license","voice","controls","bus"])");
  EXPECT_EQ(keys(schema["$defs"]),
            "name,expression,number,waveform,voice,source,bowed,partials,limit,drawbars,percussion,instrument,"
            "modulated,stages,level,fm,oscillator,string,noise,samples,resonator_piano,drum_kit,sample_variation,"
            "sample_burst,sample_mechanics,zone_range,modal,mode,chain_block,ladder,adsr,highpass,high_shelf,shaper,"
            "gain,delay,amp,lowpass,tremolo,low_shelf,pan,controls,bus,chorus_setting,scanner_chorus,rotor,"
            "rotary_cabinet,rotor_speed,macro,variation,attitude_chain,attitude_section,chain_chorus,"
            "chain_compressor,chain_delay,chain_drawbars,chain_dynamic_eq,chain_envelope_filter,chain_eq,"
            "chain_expression,chain_gain,chain_impulse,chain_limiter,chain_motion,chain_motor,chain_noise_floor,"
            "chain_reverb,chain_rotary,chain_saturation,chain_string_resonance,chain_tape,chain_tremolo,"
            "chain_scanner,chain_plate,chain_transient,chain_width,chain_soundboard,chain_phaser,chain_flanger,"
            "chain_spring,chain_amp,chain_crush,chain_words,environment_chain,environment_section");
  // The copies drift when a parameter table changes: tools/schema_defs.py rewrites them.
  const Value generated = chain::schema_defs();
  // The loop runs over the generated definitions only. A stored definition with no generated
  // counterpart, such as name, has its presence and position pinned by the list above but its
  // content is not compared here.
  for (const auto& [name, def] : generated.items()) {
    const Value* copy = bj::find(schema["$defs"], name);
    // Has to stop the test: the next line dereferences the copy.
    ASSERT_NE(copy, nullptr) << name;
    EXPECT_TRUE(bj::same(*copy, def)) << name << " drifted; run tools/schema_defs.py\nstored:    " << bj::dump(*copy)
                                      << "\ngenerated: " << bj::dump(def);
  }
}

// A shipped definition by its id, whatever its group.
Value shipped_definition(std::string_view id) {
  for (const auto& entry : shipped::data::instruments()) {
    if (entry.id == id) return test::doc(entry.text);
  }
  // The failure is recorded without ending the test, because a function that returns a value
  // cannot use a fatal assertion. The empty object only gives the caller something valid to hold.
  ADD_FAILURE() << "no shipped definition " << id;
  return Value::object();
}

using Keys = std::set<std::string>;

// The keys the compiler reads in the object at `at`: it gains an unknown key,
// and the refusal lists them. Nothing when the refusal lists none.
std::optional<Keys> compiler_keys(Value definition, const std::string& at) {
  // The definition was taken by value, so the planted key never reaches the caller's document.
  definition[Value::json_pointer(at)]["zzz_unknown"] = 1;
  const auto refused = compile::compile(bj::dump(definition));
  // A document that still compiles means the record does not refuse unknown keys, so there is no
  // list to read.
  if (refused) return std::nullopt;
  const std::string& message = refused.error().message;
  const std::size_t open = message.find("(allowed: ");
  // The path must end in the planted key. Otherwise the list could belong to some other unknown
  // field in the document, and the wrong record would be compared.
  if (open == std::string::npos || !refused.error().path.ends_with("zzz_unknown")) return std::nullopt;
  Keys keys;
  // Skips the 10 characters of "(allowed: " and drops the closing parenthesis, which must be the
  // last character of the message. For "unknown field 'zzz_unknown' (allowed: seconds, min_ms)"
  // open is 28 and the size 54, so 54 - 28 - 11 = 15 characters remain: "seconds, min_ms".
  const std::string list = message.substr(open + 10, message.size() - open - 11);
  for (std::size_t start = 0;;) {
    // With "seconds, min_ms" the first comma is at 7, so the first key is characters 0 to 6 and
    // the next search starts at 9. The last key has no comma after it: it takes the rest of the
    // text and ends the loop.
    const std::size_t comma = list.find(", ", start);
    keys.insert(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 2;
  }
  return keys;
}

// The key sets a schema describes: its own properties with those of each
// branch, and with those of all branches together.
std::vector<Keys> described_keys(const Value& schema) {
  // Takes the set by value and returns the enlarged copy, so own stays the same for every branch
  // it is combined with. A schema without an object of properties adds nothing.
  const auto add = [](Keys keys, const Value& at) {
    if (const Value* properties = bj::find_object(at, "properties")) {
      for (const auto& [key, value] : properties->items()) keys.insert(key);
    }
    return keys;
  };
  const Keys own = add({}, schema);
  std::vector<Keys> out;
  Keys all = own;
  // Only branches directly under the schema count; a branch within a branch and a $ref are not
  // followed. Own keys {type} with branches {a} and {b} give three sets: {type, a}, {type, b} and
  // {type, a, b}.
  for (const char* branches : {"oneOf", "anyOf", "allOf"}) {
    if (const Value* list = bj::find_array(schema, branches)) {
      for (const Value& branch : *list) {
        out.push_back(add(own, branch));
        all = add(all, branch);
      }
    }
  }
  // Added even when there are no branches, where it equals the schema's own keys, so the result is
  // never empty.
  out.push_back(all);
  return out;
}

// The match is exact. A property the compiler does not read fails as surely as a key the schema
// lacks, but it is enough that one of the described sets fits.
bool describes(const Value& schema, const Keys& keys) {
  const std::vector<Keys> sets = described_keys(schema);
  return std::ranges::find(sets, keys) != sets.end();
}

// A set iterates in sorted order, so failure messages list the keys alphabetically, whatever order
// the compiler gave.
std::string joined(const Keys& keys) {
  std::string out;
  for (const std::string& key : keys) out += (out.empty() ? "" : ",") + key;
  return out;
}

TEST(StoredSchema, SourcePropertiesAreTheCompilersAllowedKeys) {
  // Each source of every shipped definition (and a tonewheel percussion) gains
  // an unknown key; the compiler's refusal lists the keys it reads there.
  std::map<std::string, Keys> allowed;
  // Lists learned for the same type are united. Where two sources of one type are refused with
  // different lists, the schema has to describe the union, not each list.
  const auto learn = [&](const Value& definition, std::size_t at) {
    const std::string type =
        std::string(bj::find_str(definition["voice"]["sources"][at], "type").value_or("?"));
    const auto keys = compiler_keys(definition, "/voice/sources/" + std::to_string(at));
    // A fatal assertion inside a lambda returns from the lambda only: the failure is recorded and
    // the loops below go on to the next source.
    ASSERT_TRUE(keys) << type;
    allowed[type].insert(keys->begin(), keys->end());
  };
  for (const auto& entry : shipped::data::instruments()) {
    const Value definition = test::doc(entry.text);
    for (std::size_t i = 0; i < definition["voice"]["sources"].size(); ++i) learn(definition, i);
  }
  Value organ = test::doc(*bundled("organ"));
  Value& sources = organ["voice"]["sources"];
  // Percussion cannot open a voice, so it is placed after the organ's first source. The new array
  // is complete before the assignment, so sources[0] is copied out of the old array before that is
  // replaced.
  sources = Value::array({sources[0], test::doc(R"({"type": "percussion"})")});
  learn(organ, 1);
  // Guards the coverage: if the shipped definitions stop using a source type, its keys would
  // otherwise go uncompared without notice.
  ASSERT_EQ(allowed.size(), 12u);

  const Value defs = stored()["$defs"];
  for (const auto& [type, keys_read] : allowed) {
    // The type word of a source is also the name of its definition, so it serves as the lookup
    // key.
    EXPECT_TRUE(describes(defs[type], keys_read)) << type << " reads " << joined(keys_read);
  }
  // What the family catalog reads of them.
  EXPECT_EQ(bj::find(defs["modal"], "description"), nullptr);
  // Its own properties hold the type alone, so any further key of a samples source has to come
  // from one of its branches.
  EXPECT_EQ(keys(defs["samples"]["properties"]), "type");
  EXPECT_EQ(bj::find(defs["samples"], "required"), nullptr);
  EXPECT_TRUE(bj::find_str(defs["source"], "description"));
  EXPECT_TRUE(bj::find_str(defs["voice"]["properties"]["chain"], "description"));
}

TEST(StoredSchema, NestedRecordsAreTheCompilersAllowedKeys) {
  // The records inside a source or a voice block: each row's record (placed
  // first where the shipped definition has none) gains an unknown key.
  struct Row {
    const char* id;
    // JSON pointer to the record within the shipped definition; the unknown key is planted there.
    const char* at;
    // JSON pointer to the part of the stored schema that must describe the same record.
    const char* schema;
    // JSON text put at the record's place before the key is planted, or null where the definition
    // already has the record. It is given with its own members filled in, so that the planted key
    // is what the compiler complains of.
    const char* placed;
  };
  const Row rows[] = {
      {"vorn-bass", "/voice/sources/0/loss", "/$defs/partials/properties/loss", nullptr},
      {"vorn-bass", "/voice/sources/0/release", "/$defs/partials/properties/release", nullptr},
      {"vorn-bass", "/voice/sources/0/body/0", "/$defs/partials/properties/body/items", nullptr},
      {"vorn-bass", "/voice/sources/0/noise", "/$defs/partials/properties/noise", nullptr},
      {"vorn-bass", "/voice/sources/0/fret", "/$defs/partials/properties/fret", nullptr},
      {"vorn-bass", "/voice/sources/0/vibrato", "/$defs/partials/properties/vibrato", R"({"rate": 5, "depth": 0.1})"},
      {"vorn-bass", "/voice/sources/0/glide", "/$defs/partials/properties/glide", R"({"cents": 10, "time": 0.1})"},
      {"vorn-strings", "/voice/sources/0/vibrato", "/$defs/bowed/properties/vibrato", nullptr},
      {"vorn-synth", "/voice/chain/0", "/$defs/ladder", nullptr},
      {"vorn-synth", "/voice/chain/0/filter_env", "/$defs/adsr", nullptr},
      {"organ", "/voice/sources/1/burst", "/$defs/noise/properties/burst", nullptr},
      {"organ", "/voice/sources/1/burst/fade", "/$defs/noise/properties/burst/properties/fade", nullptr},
      {"organ", "/voice/sources/1/burst/random", "/$defs/noise/properties/burst/properties/random", nullptr},
      {"organ", "/voice/sources/1/filter", "/$defs/noise/properties/filter", nullptr},
      {"rhodes", "/voice/sources/3/filter", "/$defs/noise/properties/filter", nullptr},
      {"glass", "/voice/sources/0/drop_above", "/$defs/modal/properties/drop_above", nullptr},
      {"glass", "/voice/sources/0/knock", "/$defs/modal/properties/knock", nullptr},
      {"waves", "/voice/sources/0/drift", "/$defs/modal/properties/drift", nullptr},
      {"waves", "/voice/chain/0/sweep", "/$defs/lowpass/properties/sweep", nullptr},
      {"ice", "/voice/chain/0/sweep", "/$defs/lowpass/properties/sweep", nullptr},
  };
  Value schema = stored();
  for (const Row& row : rows) {
    Value definition = shipped_definition(row.id);
    if (row.placed) definition[Value::json_pointer(row.at)] = test::doc(row.placed);
    const auto keys = compiler_keys(definition, row.at);
    // In the test body itself a fatal assertion ends the test, so the rows after this one are not
    // tried. A mismatch of keys below is not fatal and lets them run.
    ASSERT_TRUE(keys) << row.id << " " << row.at;
    EXPECT_TRUE(describes(schema[Value::json_pointer(row.schema)], *keys))
        << row.schema << " is not what " << row.id << " " << row.at << " reads: " << joined(*keys);
  }
}

TEST(CharacterSchema, GeneratedDefinitionsThenName) {
  const Value schema = chain::character_schema();
  EXPECT_EQ(keys(schema), "$schema,$id,title,description,oneOf,$defs");
  EXPECT_EQ(bj::find_str(schema, "$id"),
            std::optional<std::string_view>("https://vorn.invalid/schema/vorn.character-1.schema.json"));
  // The character schema carries the generated definitions in their generated order and appends
  // name, which must be the same as the stored schema's.
  EXPECT_EQ(keys(schema["$defs"]), keys(chain::schema_defs()) + ",name");
  EXPECT_TRUE(bj::same(schema["$defs"]["name"], stored()["$defs"]["name"]));
  // The second alternative is the environment character, as its field constant shows.
  const Value& branch = schema["oneOf"][1];
  EXPECT_EQ(keys(branch), "type,additionalProperties,required,properties");
  EXPECT_EQ(keys(branch["properties"]), "format,field,id,name,description,words,axes,chain,author,license");
  EXPECT_EQ(bj::dump(branch["properties"]["field"]), R"({"const":"environment"})");
  EXPECT_EQ(bj::dump(branch["properties"]["axes"]), R"({"$ref":"#/$defs/environment_section/properties/axes"})");
  // One letter and up to 63 more characters make at most 64, the same limit the instrument ids
  // below are tested against.
  EXPECT_EQ(bj::dump(branch["properties"]["id"]), R"({"type":"string","pattern":"^[a-z][a-z0-9_-]{0,63}$"})");
  // Building the schema twice must give the same text, so nothing in it may depend on the call.
  EXPECT_EQ(bj::dump(schema), bj::dump(chain::character_schema()));
}

// The oracles' input: both schemas and the documents they judge. The
// compiler judges the instrument cases too.
std::filesystem::path oracle_input(std::string_view oracle) {
  Value cases = Value::array();
  // Returns a pointer to the case just added so that the caller can extend it. Use it before the
  // next add: another push_back may move the array's elements. The document is taken by value, so
  // a caller may go on changing its own.
  const auto add = [&](std::string label, const char* schema, Value refs, Value document, bool valid) {
    Value c = Value::object();
    c["label"] = std::move(label);
    c["schema"] = schema;
    c["refs"] = std::move(refs);
    c["document"] = std::move(document);
    c["valid"] = valid;
    cases.push_back(std::move(c));
    return &cases.back();
  };
  for (const auto& entry : shipped::data::instruments()) {
    add(std::string(entry.id), "instrument", Value::array(), test::doc(entry.text), true);
  }
  for (const std::string_view id : chain::character_ids()) {
    add(std::string(id), "character", Value::array(), test::doc(*chain::character(id)), true);
  }
  Value blocks = Value::array();
  const Value generated = chain::schema_defs();
  for (const auto& [name, def] : generated.items()) {
    // chain_expression and chain_words share the prefix with the blocks but are left out of the
    // list.
    if (name.starts_with("chain_") && name != "chain_expression" && name != "chain_words") {
      blocks.push_back("#/$defs/" + name);
    }
  }
  // A new chain block fails here until the number is raised, so the list of definitions handed to
  // the oracles cannot grow or shrink unnoticed.
  EXPECT_EQ(blocks.size(), 29u);
  for (const auto& document : rack::shipped_chains()) {
    for (const auto& unit : document.units) {
      // A unit is a single block and not a whole character, so its case carries the pointers to
      // all the block definitions.
      add(document.name + " " + unit.id, "character", blocks, unit.block(), true);
    }
  }

  // A shipped definition is the base of the variants. Each one changes or removes a single
  // top-level member, so a refusal can be put down to that member.
  const Value glass = test::doc(*bundled("glass"));
  struct Variant {
    const char* label;
    const char* key;
    Value value;  // null removes the key
    bool valid;
  };
  // The longest id allowed; one more letter gives the shortest one that is too long.
  const std::string letters(64, 'a');
  const Variant variants[] = {
      {"id a", "id", "a", true},
      {"id of 64", "id", letters, true},
      {"id A", "id", "A", false},
      {"id empty", "id", "", false},
      {"id of 65", "id", letters + "a", false},
      {"id 1a", "id", "1a", false},
      {"id a newline", "id", "a\n", false},
      {"name of 65", "name", letters + "a", false},
      {"unknown key", "colour", "red", false},
      {"no voice", "voice", Value(), false},
  };
  for (const Variant& v : variants) {
    Value document = glass;
    // Null is the mark for removal, so a variant cannot be used to set a member to null.
    if (bj::is_null(v.value)) {
      document.erase(v.key);
    } else {
      document[v.key] = v.value;
    }
    // Checks the compiler against the same verdict the oracles are given, so a disagreement shows
    // up on the side that is wrong.
    EXPECT_EQ(compile::compile(bj::dump(document)).has_value(), v.valid) << v.label;
    Value* c = add(v.label, "instrument", Value::array(), document, v.valid);
    // Python's "$" also matches before a final newline.
    if (std::string_view(v.label) == "id a newline") (*c)["python"] = false;
  }
  // Faults inside a source's or a block's records.
  struct Nested {
    const char* label;
    const char* id;
    const char* at;
    const char* value;  // nullptr removes the member
  };
  const Nested nested[] = {
      {"partials loss without b3", "vorn-bass", "/voice/sources/0/loss/b3", nullptr},
      {"partials body entry with a key too many", "vorn-bass", "/voice/sources/0/body/0/width", "1"},
      {"noise fade of both kinds", "organ", "/voice/sources/1/burst/fade", R"({"power": 1, "decay": 0.1})"},
      {"noise filter of another kind's keys", "organ", "/voice/sources/1/filter/type", R"("bandpass")"},
      {"noise seed not an integer", "organ", "/voice/sources/1/burst/random/seed", "1.5"},
      {"ladder live of an unknown word", "vorn-synth", "/voice/chain/0/live/0", R"("q")"},
      {"ladder envelope without release", "vorn-synth", "/voice/chain/0/amp_env/release", nullptr},
      {"bowed vibrato without depth", "vorn-strings", "/voice/sources/0/vibrato/depth", nullptr},
  };
  for (const Nested& n : nested) {
    Value document = shipped_definition(n.id);
    // The pointer names a member of an object. Removal goes through its parent: for the first row,
    // b3 is erased from the loss record.
    const Value::json_pointer at(n.at);
    if (n.value) {
      // The value is JSON text, so "1.5" becomes a number and a string has to bring its own
      // quotes.
      document[at] = test::doc(n.value);
    } else {
      document[at.parent_pointer()].erase(at.back());
    }
    EXPECT_FALSE(compile::compile(bj::dump(document))) << n.label;
    add(n.label, "instrument", Value::array(), document, false);
  }
  Value character = test::doc(*chain::character("big-hall"));
  // Characters allow names of 48 characters, fewer than the 64 of instruments. These two cases are
  // not compiled here, so the oracles alone test the limit. The same value is reused because add
  // has already copied it.
  character["name"] = std::string(48, 'n');
  add("character name of 48", "character", Value::array(), character, true);
  character["name"] = std::string(49, 'n');
  add("character name of 49", "character", Value::array(), character, false);

  Value patterns = Value::array();
  // The paths mark the edges of the rule: three folders are allowed and four are not, the
  // extension may be in capitals, a leading dot is refused, and so is an extension that merely
  // begins with wav.
  const std::pair<const char*, bool> paths[] = {
      {"room-ir.wav", true}, {"a/b/c/d.WAV", true}, {".a.wav", false}, {"a/b/c/d/e.wav", false}, {"a.wave", false}};
  for (const auto& [path, plain] : paths) {
    // Compares the library's own check with the expected answer, and the oracles then test the
    // schema's pattern against it, which ties the two rules together.
    EXPECT_EQ(library::plain_wav_path(path), plain) << path;
    Value p = Value::object();
    p["schema"] = "instrument";
    p["pointer"] = "#/$defs/chain_impulse/properties/impulse/oneOf/0/properties/path";
    p["text"] = path;
    p["matches"] = plain;
    patterns.push_back(std::move(p));
  }

  Value input = Value::object();
  input["schemas"] = Value::object();
  input["schemas"]["instrument"] = stored();
  input["schemas"]["character"] = chain::character_schema();
  input["cases"] = std::move(cases);
  input["patterns"] = std::move(patterns);
  // One file per oracle: ctest runs the two at once.
  const std::filesystem::path file =
      std::filesystem::path(VORN_TEST_BINARY_DIR) / ("schema_oracle_" + std::string(oracle) + ".json");
  // The stream is a temporary that closes at the end of this statement, so the whole text is in
  // the file before an oracle is started on it.
  std::ofstream(file) << bj::dump(input);
  return file;
}

TEST(Schemas, PythonOracleAgrees) {
  const std::filesystem::path file = oracle_input("python");
  // Error output is merged into the result, so a traceback makes the comparison fail and is
  // printed with the failure.
  EXPECT_EQ(test::run("/usr/bin/python3 " + (test::repo_root() / "tools/schema_oracle.py").string() + " " +
                      file.string() + " 2>&1"),
            "ok\n");
}

// ajv comes with the tool server's client tests: scripts/install-deps runs
// npm ci in mcp/tests/client.
TEST(Schemas, AjvOracleAgrees) {
  const std::string node = VORN_NODE;
  // A CMake search that finds no program leaves a value ending in -NOTFOUND.
  if (node.empty() || node.ends_with("-NOTFOUND")) {
    GTEST_SKIP() << "node is not installed, so ajv did not judge the schemas (scripts/install-deps installs it)";
  }
  const std::filesystem::path modules = test::repo_root() / "mcp/tests/client/node_modules";
  // Without node the test is skipped, but node without ajv is a failure: the machine can run the
  // oracle and lacks only the install step.
  ASSERT_TRUE(std::filesystem::exists(modules / "ajv/dist/2020.js"))
      << "ajv is not installed in " << modules.string() << ": run scripts/install-deps (npm ci there)";
  const std::filesystem::path file = oracle_input("ajv");
  EXPECT_EQ(test::run(node + " " + (test::repo_root() / "tools/schema_oracle.cjs").string() + " " + modules.string() +
                      " " + file.string() + " 2>&1"),
            "ok\n");
}

}  // namespace
