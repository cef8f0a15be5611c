// The stored instrument schema against the compiler: definitions made by
// changing one member of a shipped one, inside a voice block or anywhere else
// in the definition, are compiled and validated (by python-jsonschema), and
// none that the schema passes is refused for a reason the schema could state
// (a missing or unknown member, a wrong type, a constant out of its range, a
// word outside its choices). What only the compiler can judge, expressions,
// a family's own combinations and how members name or bound each other, is
// left to it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/schema.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/expr.h"
#include "instrument/tests/helpers.h"

namespace {

using namespace vorn_instrument;
using vorn_base::json::Value;
namespace bj = vorn_base::json;
using error::ErrorKind;

constexpr const char* oracle = R"py(
import json, sys
from jsonschema import Draft202012Validator
job = json.load(open(sys.argv[1]))
defs = job["schema"]["$defs"]
validators = {}
out = []
for name, value in job["cases"]:
    if name not in validators:
        if name == "":
            root = job["schema"]
        elif name.startswith("/"):
            # A whole file changed in one top-level member: the others stand
            # as they did in the file it came from, which the schema passes.
            root = dict(job["schema"])
            root["properties"] = {k: (v if k == name[1:] else True) for k, v in root["properties"].items()}
        else:
            root = {"$ref": "#/$defs/" + name, "$defs": defs}
        validators[name] = Draft202012Validator(root)
    out.append(validators[name].is_valid(value))
print(json.dumps(out))
)py";

Value run_oracle(const Value& job) {
  const auto dir = std::filesystem::path(VORN_TEST_BINARY_DIR) / ("schema-differential-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "job.json") << bj::dump(job);
  std::ofstream(dir / "oracle.py") << oracle;
  const std::string command =
      "/usr/bin/python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "job.json").string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << "python3 with jsonschema (python3-jsonschema) is needed";
  }
  std::filesystem::remove_all(dir);
  auto parsed = bj::parse(out);
  EXPECT_TRUE(parsed) << out;
  return parsed ? *parsed : Value::array();
}

// A typed object of the definition and the schema definition that judges it.
struct Site {
  std::size_t base;
  Value::json_pointer object;
  std::string def;
};

// The voice's blocks by their "type", and the definition of each.
const std::map<std::string, std::string>& voice_defs() {
  static const std::map<std::string, std::string> defs = [] {
    std::map<std::string, std::string> out;
    const Value schema = test::doc(chain::instrument_schema_text());
    for (auto it = schema["$defs"].begin(); it != schema["$defs"].end(); ++it) {
      if (it.key().starts_with("chain_")) continue;  // a character's blocks
      const Value* properties = bj::find_object(*it, "properties");
      const Value* type = properties ? bj::find_object(*properties, "type") : nullptr;
      if (const auto word = type ? bj::find_str(*type, "const") : std::nullopt) out.emplace(std::string(*word), it.key());
    }
    return out;
  }();
  return defs;
}

std::string def_of(const Value& object) {
  const auto type = bj::find_str(object, "type");
  if (!type) return {};
  const auto found = voice_defs().find(std::string(*type));
  return found == voice_defs().end() ? std::string() : found->second;
}

void find_sites(const Value& value, const Value::json_pointer& at, std::size_t base, std::vector<Site>& out) {
  if (value.is_object()) {
    if (const std::string def = def_of(value); !def.empty()) out.push_back(Site{base, at, def});
    for (auto it = value.begin(); it != value.end(); ++it) find_sites(*it, at / it.key(), base, out);
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) find_sites(value[i], at / i, base, out);
  }
}

void voice_sites(const Value& document, std::size_t base, std::vector<Site>& out) {
  const Value::json_pointer voice("/voice");
  find_sites(document.at(voice), voice, base, out);
}

// Every member below `object`, objects included, as pointers from the document.
void members(const Value& value, const Value::json_pointer& at, std::vector<Value::json_pointer>& out) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      out.push_back(at / it.key());
      members(*it, at / it.key(), out);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      out.push_back(at / i);
      members(value[i], at / i, out);
    }
  }
}

std::vector<Value> bases() {
  std::vector<Value> out;
  for (const char* id : {"rhodes", "ice", "piano"}) out.push_back(test::doc(*bundled(id)));
  for (const std::string_view id : builtins::listing) {
    if (id != "rhodes" && id != "ice" && id != "piano") out.push_back(test::doc(*bundled(id)));
  }
  // An organ with its percussion, a piano with mechanics and variation, and
  // one playing file zones: the shipped set holds none of these.
  Value organ = test::doc(*bundled("organ"));
  auto& sources = organ["voice"]["sources"];
  sources.insert(sources.begin() + 1,
                 test::doc(R"({"type": "percussion", "when": "first_key", "enabled": 1, "waveform": "sine",
                              "ratio": 2, "level": 0.4, "decay": 0.3, "stop": 0.1})"));
  out.push_back(std::move(organ));
  Value piano = out[2];
  auto& samples = piano["voice"]["sources"][0];
  samples["offset"] = 0.01;
  samples["mechanics"] = test::doc(R"({"hammer": {"level": 0.2, "hz": 2000, "q": 1, "decay": 0.01}, "damper": 3,
                                      "damper_noise": {"level": 0.1, "hz": 800, "decay": 0.05},
                                      "width": 1, "pan": 0, "align": 0.01})");
  samples["variation"] = test::doc(R"({"cents": 3, "gain_db": 1, "offset": 0.01, "tone": 0.1, "alternate": 2})");
  out.push_back(piano);
  Value zones = piano;
  auto& zoned = zones["voice"]["sources"][0];
  for (const char* key : {"set", "roots", "layers"}) zoned.erase(key);
  zoned["zones"] = test::doc(R"([{"file": "samples/c4.wav", "root_key": 60, "keys": {"lowest": 0, "highest": 127}}])");
  zoned["crossfade"] = "equal_power";
  out.push_back(std::move(zones));
  // Macros that lean on the defaults of their range, one with an
  // exponential readout: no shipped instrument writes either.
  Value knobs = out[0];
  knobs["macros"] = test::doc(R"([{"name": "tone", "default": 0.5,
                                   "readout": {"from": 100, "to": 8000, "unit": "Hz", "curve": "exponential"}},
                                  {"name": "k1", "max": 1, "poles": ["dark", "bright"]}])");
  out.push_back(std::move(knobs));
  return out;
}

// Values a hasty author might write.
std::vector<Value> pool() {
  return {Value(-1), Value(0), Value(1e-7), Value(0.5), Value(1), Value(2), Value(3.5), Value(12),
          Value(150), Value(25000), Value(2e6), Value("x"), Value("0.5"), Value(""), Value(true), Value(nullptr),
          Value::object(), Value::array(), test::doc("[1]"), test::doc("[0.1, 0.2, 0.3]"),
          test::doc(R"({"from": 0.5, "stages": [{"to": 0.1, "over": 1}]})"), Value("neighbors"), Value("pickup")};
}

// Refusals a schema cannot state: expression faults and per-note ranges,
// budgets, and the rules a family adds on top of the blocks it shares.
bool schema_could_state(const error::DefinitionError& e, const Value& changed) {
  // Evaluated with the settings a value or modulator feeds in, not written.
  for (const char* evaluated : {"at defaults", " at variation "}) {
    if (e.message.find(evaluated) != std::string::npos) return false;
  }
  switch (e.kind) {
    case ErrorKind::Syntax:
    case ErrorKind::UnknownIdentifier:
    case ErrorKind::Arity:
    case ErrorKind::NonFinite:
    case ErrorKind::TooManyModes:
    case ErrorKind::TooManyControls:
    case ErrorKind::OverBudget:
    case ErrorKind::Inverse:
      return false;
    case ErrorKind::Duplicate:
      // A word the expressions keep for themselves is a choice the schema
      // refuses; a name taken by another member is a relation between them.
      return changed.is_string() && expr::reserved(changed.get<std::string>());
    case ErrorKind::Type:
      // 2e6 written as a fraction is an integer to a schema, not to the compiler.
      return !(changed.is_number_float() && std::floor(changed.get<double>()) == changed.get<double>());
    case ErrorKind::Range:
      if (changed.is_string()) return false;  // an expression's range is measured over probes
      if (e.message.find("sr/2") != std::string::npos) return false;  // bounded by the rate it plays at
      // How members stand to each other, and which recordings a set holds.
      for (const char* relation : {"must increase", "has no recording", "whole number of steps", "overlaps zone",
                                   "min must be below max", "from and to must differ", "must fit its max_delay",
                                   "a bus chain holds at most"}) {
        if (e.message.find(relation) != std::string::npos) return false;
      }
      if (e.path.ends_with(".highest")) return false;  // bounded below by its "lowest"
      // A tine's oscillators sound; a strings voice's body may be silent.
      if (e.message.ends_with("is outside 0.000001..=4") && changed.is_number() && changed.get<double>() >= 0) {
        return false;
      }
      return true;
    case ErrorKind::Unsupported:
      return e.message.find("this voice family") == std::string::npos &&
             e.message.find("tine oscillators") == std::string::npos &&
             e.message.find("a tine voice's shaper") == std::string::npos &&
             e.message.find("constant level") == std::string::npos &&
             e.message.find("by the same modulator") == std::string::npos &&
             e.message.find("evenly spaced") == std::string::npos;
    default:
      return true;
  }
}

// One definition changed at one member below `object`: the member replaced by
// a value from the pool or removed, or an unknown member added to `object`.
// The definition `def` of the schema judges the object; "" asks for the
// whole file, judged by the top-level member that changed ("/bus").
struct Made {
  Value document;
  Value::json_pointer object;
  std::string def;
  std::string change;
  Value changed;
};

std::optional<Made> change_one(const Value& base, const Value::json_pointer& object, std::string def,
                               const std::vector<Value::json_pointer>& inside, const std::vector<Value>& values,
                               std::mt19937& random) {
  Made m{base, object, std::move(def), {}, Value()};
  const auto judged = [&](const Value::json_pointer& at) {
    if (m.def.empty()) m.def = "/" + at.to_string().substr(1, at.to_string().find('/', 1) - 1);
  };
  const auto what = random() % 10;
  if (what == 0) {
    // An unknown member on the object itself, or on any object below it.
    Value::json_pointer at = object;
    if (const auto& pick = inside[random() % inside.size()]; m.document.at(pick).is_object()) at = pick;
    m.changed = values[random() % values.size()];
    m.document.at(at)["unknown_member"] = m.changed;
    m.change = at.to_string() + "/unknown_member added";
    judged(at / "unknown_member");
    return m;
  }
  const auto& at = inside[random() % inside.size()];
  if (what == 1 && at.parent_pointer() != Value::json_pointer() && m.document.at(at.parent_pointer()).is_object()) {
    m.document.at(at.parent_pointer()).erase(at.back());
    m.change = at.to_string() + " removed";
    judged(at);
    return m;
  }
  if (what == 1 && at.parent_pointer() == Value::json_pointer()) {
    m.document.erase(at.back());
    m.change = at.to_string() + " removed";
    judged(at);
    return m;
  }
  if (at.back() == "type" || at == Value::json_pointer("/format")) return std::nullopt;  // another thing altogether
  m.changed = values[random() % values.size()];
  m.document.at(at) = m.changed;
  m.change = at.to_string() + " = " + bj::dump(m.changed);
  judged(at);
  return m;
}

TEST(StoredSchemaAgainstTheCompiler, NothingTheSchemaPassesIsRefusedForAReasonItCouldState) {
  const std::vector<Value> docs = bases();
  std::vector<Site> sites;
  for (std::size_t i = 0; i < docs.size(); ++i) {
    auto compiled = compile::compile_value(docs[i]);
    ASSERT_TRUE(compiled) << "base " << i << ": " << compiled.error().path << ": " << compiled.error().message;
    voice_sites(docs[i], i, sites);
  }
  ASSERT_GE(sites.size(), 10u);
  const std::vector<Value> values = pool();

  std::vector<Made> made;
  std::mt19937 random(78);
  // Inside the voice's blocks, judged by each block's own definition.
  while (made.size() < 2000) {
    const Site& site = sites[random() % sites.size()];
    std::vector<Value::json_pointer> inside;
    members(docs[site.base].at(site.object), site.object, inside);
    if (auto m = change_one(docs[site.base], site.object, site.def, inside, values, random)) {
      made.push_back(std::move(*m));
    }
  }
  // Everywhere else: the metadata, controls, bus, macros, values,
  // variations, instrument scope, body and sections, judged as whole files.
  std::vector<std::vector<Value::json_pointer>> outside(docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    std::vector<Value::json_pointer> all;
    members(docs[i], Value::json_pointer(), all);
    const Value::json_pointer voice("/voice");
    for (auto& at : all) {
      if (!at.to_string().starts_with(voice.to_string())) outside[i].push_back(std::move(at));
    }
  }
  while (made.size() < 3000) {
    const std::size_t base = random() % docs.size();
    if (auto m = change_one(docs[base], Value::json_pointer(), "", outside[base], values, random)) {
      made.push_back(std::move(*m));
    }
  }

  Value job = Value::object();
  job["schema"] = test::doc(chain::instrument_schema_text());
  job["cases"] = Value::array();
  for (const Made& m : made) job["cases"].push_back(Value::array({Value(m.def), m.document.at(m.object)}));
  const Value valid = run_oracle(job);
  ASSERT_EQ(valid.size(), made.size());

  std::size_t refused = 0, checked = 0;
  for (std::size_t i = 0; i < made.size(); ++i) {
    // As a file holds it: integers read back as the reader makes them.
    auto compiled = compile::compile_value(test::doc(bj::dump(made[i].document)));
    if (!compiled) ++refused;
    if (!valid[i].get<bool>() || compiled) continue;
    ++checked;
    EXPECT_FALSE(schema_could_state(compiled.error(), made[i].changed))
        << made[i].change << ": the schema passes it, the compiler says " << compiled.error().path << ": "
        << compiled.error().message;
  }
  // The changes must reach both sides for the comparison to mean anything.
  EXPECT_GT(refused, made.size() / 4);
  EXPECT_GT(checked, 0u);
}

// The rules outside the voice, each shown by one change to a definition that
// compiles: the compiler refuses the changed file and so does the schema.
TEST(StoredSchemaAgainstTheCompiler, RefusesWhatTheCompilerRefusesOutsideTheVoice) {
  struct Row {
    const char* base;
    const char* at;
    const char* value;  // nullptr removes the member
  };
  const Row rows[] = {
      {"knobs", "/macros/0/max", "0"},                      // below the minimum it leaves at 0
      {"knobs", "/macros/0/default", "1.5"},                // above the maximum it leaves at 1
      {"knobs", "/macros/0/readout/from", "0"},             // an exponential readout from 0
      {"knobs", "/macros/0/readout/unit", R"("kilohertz")"},  // over 8 characters
      {"knobs", "/macros/0/name", R"("hz")"},               // an input's name
      {"knobs", "/macros/1/min", "-1"},                     // a player control spans 0..1
      {"knobs", "/macros/1/poles/1", R"(" ")"},
      {"rhodes", "/values", R"({"rand": 1})"},
      {"rhodes", "/instrument/modulators/0/name", R"("clamp")"},
      {"rhodes", "/instrument/modulators/0/lfos", R"([{"rate": 1, "depth": 0}, {"rate": 2, "depth": 0}, {"rate": 3, "depth": 0}])"},
      {"rhodes", "/controls/attack/seconds", "11"},
      {"rhodes", "/controls/release/seconds", "0"},
      {"rhodes", "/controls/release/inverse", "2e6"},
      {"rhodes", "/bus/3", nullptr},                        // no trim
      {"rhodes", "/bus/1", R"({"type": "gain", "value": 1})"},  // two gains
      {"organ", "/bus/0/ramp", nullptr},
      {"organ", "/bus/0/input_gain", "5"},
      {"organ", "/bus/1/horn/width", nullptr},
      {"organ", "/bus/1", R"({"type": "gain", "value": 1})"},  // the chorus without its cabinet
      {"organ", "/variations/0/macros", R"({"pad_x": 2})"},
      {"organ", "/body", R"({"description": "no chain"})"},
      {"organ", "/body", R"({"chain": [], "rate": 1})"},
  };
  std::map<std::string, Value> bases;
  bases["rhodes"] = test::doc(*bundled("rhodes"));
  bases["knobs"] = bases["rhodes"];
  bases["knobs"]["macros"] = test::doc(R"([{"name": "tone", "default": 0.5,
                                          "readout": {"from": 100, "to": 8000, "unit": "Hz", "curve": "exponential"}},
                                         {"name": "k1", "max": 1, "poles": ["dark", "bright"]}])");
  bases["organ"] = test::doc(*bundled("organ"));
  bases["organ"]["variations"][0]["macros"] = Value::object();
  bases["organ"]["macros"] = test::doc(R"([{"name": "pad_x"}])");
  bases["organ"]["body"] = test::doc(R"({"chain": []})");

  Value job = Value::object();
  job["schema"] = test::doc(chain::instrument_schema_text());
  job["cases"] = Value::array();
  for (const auto& [name, base] : bases) {
    auto compiled = compile::compile_value(base);
    ASSERT_TRUE(compiled) << name << ": " << compiled.error().path << ": " << compiled.error().message;
    job["cases"].push_back(Value::array({Value(""), base}));
  }
  for (const Row& row : rows) {
    Value document = bases.at(row.base);
    const Value::json_pointer at(row.at);
    if (row.value) {
      document[at] = test::doc(row.value);
    } else {
      Value& parent = document.at(at.parent_pointer());
      if (parent.is_array()) {
        parent.erase(std::stoul(at.back()));
      } else {
        parent.erase(at.back());
      }
    }
    EXPECT_FALSE(compile::compile_value(test::doc(bj::dump(document))))
        << row.base << " " << row.at << " = " << (row.value ? row.value : "removed");
    job["cases"].push_back(Value::array({Value(""), std::move(document)}));
  }
  const Value valid = run_oracle(job);
  ASSERT_EQ(valid.size(), bases.size() + std::size(rows));
  for (std::size_t i = 0; i < bases.size(); ++i) EXPECT_TRUE(valid[i].get<bool>()) << "base " << i;
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_FALSE(valid[bases.size() + i].get<bool>())
        << rows[i].base << " " << rows[i].at << " = " << (rows[i].value ? rows[i].value : "removed");
  }
}

}  // namespace
