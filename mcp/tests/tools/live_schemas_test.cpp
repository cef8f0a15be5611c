// The live song tools' argument schemas against python-jsonschema: each is a
// valid 2020-12 schema, keeps its members in the order agents are shown,
// and on the bound table our check and the oracle accept and refuse alike.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/src/json.h"
#include "mcp/src/schema.h"
#include "mcp/src/tools/tool.h"
#include "mcp/tests/python_oracle.h"

// Named: the test files of a component are built together.
namespace live_schemas_test {

namespace json = vorn_base::json;
using json::Value;

// Key orders are read with object_pairs_hook, so the order on the wire is
// what is checked, not a dictionary's.
constexpr const char* oracle = R"py(
import json, sys
from jsonschema import Draft202012Validator
job = json.load(open(sys.argv[1]))
problems = []
for name, schema in job["schemas"].items():
    try:
        Draft202012Validator.check_schema(schema)
    except Exception as e:
        problems.append(name + ": " + str(e).splitlines()[0])

def keys(o):
    return [k for k, _ in o]
ordered = json.loads(json.dumps(job["schemas"]), object_pairs_hook=lambda pairs: pairs)
def member(o, k):
    return next(v for key, v in o if key == k)
def expect(what, got, want):
    if got != want:
        problems.append("%s: %r, not %r" % (what, got, want))

guard = ["session", "song_id", "revision"]
for name, schema in ordered:
    expect(name + " keys", keys(schema), ["type", "additionalProperties", "properties", "required"])
    props = member(schema, "properties")
    if name in ("put_song_drums", "edit_song_drum_steps", "edit_song_arrangement"):
        expect(name + " guard first", keys(props)[:3], guard)
        expect(name + " required", member(schema, "required")[:3], guard)
        expect(name + " session keys", keys(member(props, "session")), ["type", "minLength", "maxLength", "description"])
        expect(name + " revision keys", keys(member(props, "revision")), ["type", "minimum", "description"])
drums = dict(ordered)["put_song_drums"]
hits = member(member(member(drums, "properties"), "pattern"), "properties")
expect("pattern keys", keys(hits), ["length", "name", "hits"])
expect("hits keys", keys(member(hits, "hits")), ["type", "minItems", "maxItems", "items"])
hit = member(member(member(hits, "hits"), "items"), "properties")
expect("hit keys", keys(hit), ["voice", "step", "velocity", "nudge"])
expect("nudge keys", keys(member(hit, "nudge")), ["type", "minimum", "maximum", "description"])
steps = member(dict(ordered)["edit_song_drum_steps"], "properties")
expect("step edit keys", keys(steps), guard + ["slot", "changes"])
change = member(member(member(steps, "changes"), "items"), "properties")
expect("change keys", keys(change), ["voice", "step", "move_to", "velocity", "nudge", "probability", "ratchet", "remove"])
get = member(dict(ordered)["get_song_arrangement"], "properties")
expect("arrangement read keys", keys(get), ["track", "offset", "limit"])
expect("track keys", keys(member(get, "track")), ["type", "minimum", "maximum", "description"])
action = member(member(dict(ordered)["edit_song_arrangement"], "properties"), "action")
expect("action keys", keys(action), ["type", "description", "oneOf"])
branches = member(action, "oneOf")
kinds = [member(member(member(b, "properties"), "kind"), "enum")[0] for b in branches]
expect("kinds", kinds, ["place", "edit", "delete", "length", "cycle", "chooseTake", "regionMove", "regionDuplicate",
                        "regionSplit", "regionLoop", "regionTrim", "volume", "fade_in", "fade_out", "duck", "clear_volume"])
for b, kind in zip(branches, kinds):
    p = keys(member(b, "properties"))
    r = member(b, "required")
    if kind in ("volume", "fade_in", "fade_out", "duck", "clear_volume"):
        expect(kind + " keys", keys(b), ["type", "additionalProperties", "properties", "required", "description"])
        expect(kind + " kind and strip last", p[-2:], ["kind", "strip"])
        expect(kind + " required", r[:2], ["kind", "strip"])
    else:
        expect(kind + " keys", keys(b), ["type", "additionalProperties", "properties", "required"])
        expect(kind + " kind last", p[-1:], ["kind"])
        expect(kind + " required", r[-1:], ["kind"])
place = member(branches[0], "properties")
expect("place keys", keys(place), ["track", "at", "notes", "initializeLength", "kind"])
expect("note keys", keys(member(member(member(place, "notes"), "items"), "properties")), ["beat", "duration", "midi", "velocity"])
duck = member(branches[14], "properties")
expect("duck keys", keys(duck), ["start", "end", "depth_db", "ramp_beats", "kind", "strip"])
expect("beat keys", keys(member(duck, "start")), ["type", "minimum", "maximum"])

schemas = job["schemas"]
valid = [Draft202012Validator(schemas[name]).is_valid(value) for name, value in job["cases"]]
print(json.dumps({"problems": problems, "valid": valid}))
)py";

// Text that does not parse fails the test but does not stop it; the case then goes on as a default
// Value, so look at this failure before any verdict.
Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

// Runs the script above once with the whole job. It answers with `problems`, a list of messages
// from the schema and order checks, and `valid`, one boolean for each case in the order given. For
// the order checks each JSON object is turned into a list of key and value pairs, which is why the
// script looks members up with member() and not by subscript. Kinds are matched by position, so
// branches[14] is duck only as long as the list of kinds keeps its order.
Value run_oracle(const Value& job) { return vorn_mcp::test::run_python("live-schemas", oracle, job); }

// A fragment without braces, put first in the objects below. Its members are valid in themselves,
// so a case built on it is decided by what follows.
std::string guard = R"("session":"ab12","song_id":"s","revision":0)";

// Builds n hits that are each within range, so that only their number can decide a case. Hit 13
// has voice 1 and step 13; hit 64 has voice 4 and step 0. Voice and step together repeat after 192
// hits, so 768 hits hold each pair four times.
std::string hits(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"voice":)" + std::to_string(i % 12) + R"(,"step":)" + std::to_string(i % 64) + "}";
  return "[" + out + "]";
}

// `more` lands beside the pattern, not inside it, and must bring its own leading comma, as in
// ,"start_bar":0. With the default it adds nothing.
std::string put(std::string_view pattern, std::string_view more = "") {
  return "{" + guard + R"(,"pattern":)" + std::string(pattern) + std::string(more) + "}";
}

// The action is pasted in as raw JSON text, so a case can also give one that no branch accepts.
std::string edit(std::string_view action) { return "{" + guard + R"(,"action":)" + std::string(action) + "}"; }


// The cases carry no expected verdict. Each is given to our schema check and to the Python
// validator, and only a disagreement fails, so a bound changed in a schema moves both answers
// together and is not noticed here.
TEST(LiveSchemas, ValidOrderedAndBoundLikeTheOracle) {
  const std::vector<std::string_view> live = {"get_song_drums", "put_song_drums", "edit_song_drum_steps",
                                              "get_song_arrangement", "edit_song_arrangement"};
  Value schemas = Value::object();
  // The schemas are taken from the full tool table, so what is checked is what the tools really
  // offer. They are entered in table order; the script looks them up by name.
  for (const vorn_mcp::tools::Tool& row : vorn_mcp::tools::all()) {
    if (std::ranges::find(live, row.name) != live.end()) schemas[std::string(row.name)] = row.schema();
  }
  // A tool that is missing or renamed stops the test here, before its cases ask for a schema that
  // is not there.
  ASSERT_EQ(schemas.size(), live.size());

  // Writes "0" and then 65535 times "1", which makes 65536 ids. Built in code because the text is
  // about 131,000 characters long. The ids repeat, so the case also shows whether both sides treat
  // duplicates alike.
  const std::string ids_65536 = [] {
    std::string out = "[0";
    for (int i = 1; i < 65536; ++i) out += ",1";
    return out + "]";
  }();
  // Most cases sit at a bound or one step past it, where two validators are likeliest to differ:
  // slot 127 and 128, 768 and 769 hits, a name of 24 and 25 letters, a session of 48 and 49, nudge
  // -230 and -231, a beat of 4096 and 4096.5. Others leave out a required member, add an unknown
  // one or name an unknown kind. When a bound in a schema changes, move its pair of cases as well,
  // or they no longer test the edge.
  const std::pair<const char*, std::string> cases[] = {
      {"get_song_drums", "{}"},
      {"get_song_drums", R"({"slot":127})"},
      {"get_song_drums", R"({"slot":128})"},
      {"get_song_drums", R"({"bank":1})"},
      {"put_song_drums", put(R"({"length":16,"hits":)" + hits(768) + "}")},
      {"put_song_drums", put(R"({"length":16,"hits":)" + hits(769) + "}")},
      {"put_song_drums", put(R"({"length":16,"hits":[]})")},
      {"put_song_drums", put(R"({"length":16})")},
      {"put_song_drums", "{" + guard + "}"},
      {"put_song_drums", put(R"({"length":16,"hits":[{"voice":12,"step":0}]})")},
      {"put_song_drums", put(R"({"length":16,"hits":[{"voice":0,"step":64}]})")},
      {"put_song_drums", put(R"({"length":16,"hits":[{"voice":0,"step":0,"velocity":1.5}]})")},
      {"put_song_drums", put(R"({"length":16,"hits":[{"voice":0,"step":0,"nudge":-231}]})")},
      {"put_song_drums", put(R"({"length":16,"hits":[{"voice":0,"step":0,"nudge":-230},{"voice":1,"step":0,"nudge":230}]})")},
      {"put_song_drums", put(R"({"length":16,"name":"abcdefghijklmnopqrstuvwx","hits":[{"voice":0,"step":0}]})")},
      {"put_song_drums", put(R"({"length":16,"name":"abcdefghijklmnopqrstuvwxy","hits":[{"voice":0,"step":0}]})")},
      {"put_song_drums", put(R"({"length":16,"name":"","hits":[{"voice":0,"step":0}]})")},
      {"put_song_drums", put(R"({"length":0,"hits":[{"voice":0,"step":0}]})")},
      {"put_song_drums", put(R"({"length":65,"hits":[{"voice":0,"step":0}]})")},
      {"put_song_drums", put(R"({"length":64,"hits":[{"voice":0,"step":0}]})", R"(,"start_bar":0)")},
      {"put_song_drums", put(R"({"length":64,"hits":[{"voice":0,"step":0}]})", R"(,"start_bar":1025)")},
      {"put_song_drums", put(R"({"length":64,"hits":[{"voice":0,"step":0}]})", R"(,"start_bar":1024)")},
      {"put_song_drums", R"({"session":"","song_id":"s","revision":0,"pattern":{"length":1,"hits":[{"voice":0,"step":0}]}})"},
      {"put_song_drums", R"({"session":")" + std::string(49, 'a') + R"(","song_id":"s","revision":0,"pattern":{"length":1,"hits":[{"voice":0,"step":0}]}})"},
      {"put_song_drums", R"({"session":")" + std::string(48, 'a') + R"(","song_id":"s","revision":0,"pattern":{"length":1,"hits":[{"voice":0,"step":0}]}})"},
      {"put_song_drums", R"({"session":"a","song_id":"s","revision":-1,"pattern":{"length":1,"hits":[{"voice":0,"step":0}]}})"},
      {"edit_song_drum_steps", "{" + guard + R"(,"changes":[{"voice":0,"step":0,"ratchet":9}]})"},
      {"edit_song_drum_steps", "{" + guard + R"(,"changes":[{"voice":0,"step":0,"ratchet":0}]})"},
      {"edit_song_drum_steps", "{" + guard + R"(,"changes":[{"voice":0,"step":0,"ratchet":8,"probability":100,"move_to":63,"remove":false}]})"},
      {"edit_song_drum_steps", "{" + guard + R"(,"changes":[{"voice":0,"step":0,"probability":101}]})"},
      {"edit_song_drum_steps", "{" + guard + R"(,"changes":[]})"},
      {"get_song_arrangement", "{}"},
      {"get_song_arrangement", R"({"limit":0})"},
      {"get_song_arrangement", R"({"limit":513})"},
      {"get_song_arrangement", R"({"limit":512,"offset":100000000})"},
      {"get_song_arrangement", R"({"track":6})"},
      {"edit_song_arrangement", edit(R"({"kind":"place","at":0,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":1}]})")},
      {"edit_song_arrangement", edit(R"({"kind":"place","track":5,"at":0,"notes":[{"beat":4096,"duration":1,"midi":60,"velocity":1}]})")},
      {"edit_song_arrangement", edit(R"({"kind":"place","track":5,"at":0,"notes":[{"beat":4096.5,"duration":1,"midi":60,"velocity":1}]})")},
      {"edit_song_arrangement", edit(R"({"kind":"place","track":0,"at":-1,"notes":[{"beat":0,"duration":1,"midi":60,"velocity":1}]})")},
      {"edit_song_arrangement", edit(R"({"kind":"regionMove","layer":0,"delta":-3.5})")},
      {"edit_song_arrangement", edit(R"({"kind":"delete","ids":[]})")},
      {"edit_song_arrangement", edit(R"({"kind":"delete","ids":)" + ids_65536 + "}")},
      {"edit_song_arrangement", edit(R"({"kind":"regionLoop","layer":0,"times":0})")},
      {"edit_song_arrangement", edit(R"({"kind":"regionLoop","layer":0,"times":257})")},
      {"edit_song_arrangement", edit(R"({"kind":"duck","strip":"drums","start":0,"end":4,"depth_db":0})")},
      {"edit_song_arrangement", edit(R"({"kind":"duck","strip":"drums","start":0,"end":4,"depth_db":-96.5})")},
      {"edit_song_arrangement", edit(R"({"kind":"duck","strip":"drums","start":0,"end":4,"depth_db":-96})")},
      {"edit_song_arrangement", edit(R"({"kind":"duck","strip":"drums","start":0,"end":4,"ramp_beats":0})")},
      {"edit_song_arrangement", edit(R"({"kind":"volume","strip":"track5","points":[[0,1],[4,2]]})")},
      {"edit_song_arrangement", edit(R"({"kind":"volume","strip":"track5","points":[[0,1,2]]})")},
      {"edit_song_arrangement", edit(R"({"kind":"volume","strip":"track5","points":[[0]]})")},
      {"edit_song_arrangement", edit(R"({"kind":"clear_volume","strip":"master"})")},
      {"edit_song_arrangement", edit(R"({"kind":"clear_volume","strip":"track6"})")},
      {"edit_song_arrangement", edit(R"({"kind":"clear_volume"})")},
      {"edit_song_arrangement", edit(R"({"kind":"fade"})")},
      {"edit_song_arrangement", edit(R"({"kind":"length","length":8,"extra":1})")},
  };
  Value job = Value::object();
  // The same schemas object goes to the script and to our check below, so both judge by one text.
  job["schemas"] = schemas;
  job["cases"] = Value::array();
  // Each case becomes a pair of tool name and parsed arguments, the form the script unpacks in its
  // loop over the cases.
  for (const auto& [name, value] : cases) job["cases"].push_back(Value::array({name, doc(value)}));

  // One Python run serves all the cases.
  const Value verdict = run_oracle(job);
  // Each problem is reported as a failure of its own and the test goes on, so one run shows every
  // wrong key order together with the verdicts.
  for (const Value& problem : verdict["problems"]) ADD_FAILURE() << json::dump(problem);
  // The verdicts are matched to the cases by index alone, so a missing one would shift or overrun
  // the comparison. This has to stop the test.
  ASSERT_EQ(verdict["valid"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [name, value] = cases[i];
    // The check returns the first error it has or nothing, so an empty result means accepted. The
    // arguments are parsed again from the same text the script's copy came from.
    const bool ours = !vorn_mcp::schema::at(schemas[name], doc(value), "$").has_value();
    // The message shows at most 200 characters of the arguments, since the longest cases would
    // otherwise flood the log.
    EXPECT_EQ(ours, verdict["valid"][i].get<bool>()) << name << " " << value.substr(0, 200);
  }
}

// Pins what the tools show besides their schemas: their place in the table, their titles and their
// hints.
TEST(LiveSchemas, RowsTitlesAndHints) {
  struct Row {
    std::string_view name, title;
    bool read_only, destructive, idempotent;
  };
  // The first title has the curly apostrophe U+2019 and the arrangement titles the plain one. The
  // strings are compared byte for byte, so making them alike here breaks the test. The two tools
  // that read are marked read-only and idempotent, the three that edit destructive and not
  // idempotent.
  const Row rows[] = {
      {"get_song_drums", "Read the open song\u2019s drums", true, false, true},
      {"put_song_drums", "Place an editable drum pattern in the open song", false, true, false},
      {"edit_song_drum_steps", "Edit hits in an existing drum pattern", false, true, false},
      {"get_song_arrangement", "Read the open song's arrangement", true, false, true},
      {"edit_song_arrangement", "Edit the open song's arrangement", false, true, false},
  };
  // Kept in a variable because the lambda subtracts iterators, which must both come from the same
  // table.
  const auto table = vorn_mcp::tools::all();
  const auto at = [&](std::string_view name) {
    // Gives the index of the row with this name. A name that is not found gives the size of the
    // table, one past the last index, so each name looked up in the loop below must exist.
    return std::ranges::find(table, name, &vorn_mcp::tools::Tool::name) - table.begin();
  };
  // Between the chain tools and the drum reference, and after it.
  EXPECT_EQ(at("get_song_drums"), at("put_chain") + 1);
  // Together these checks pin single neighbours: put_chain is followed at once by get_song_drums,
  // edit_song_drum_steps by analyze_drum_reference, and that by get_song_arrangement. A tool
  // inserted at one of these joints fails the test even if the rest keeps its order.
  EXPECT_EQ(at("analyze_drum_reference"), at("edit_song_drum_steps") + 1);
  EXPECT_EQ(at("get_song_arrangement"), at("analyze_drum_reference") + 1);
  for (const Row& r : rows) {
    const auto& row = table[static_cast<std::size_t>(at(r.name))];
    EXPECT_EQ(row.title, r.title);
    // The hints print the tool's name on failure, because a bare true against false would not tell
    // which row is meant.
    EXPECT_EQ(row.read_only, r.read_only) << r.name;
    EXPECT_EQ(row.destructive, r.destructive) << r.name;
    EXPECT_EQ(row.idempotent, r.idempotent) << r.name;
    // Not a column of the table above, since the expected value is the same for all five tools:
    // none of them reports progress.
    EXPECT_FALSE(row.progress) << r.name;
  }
}

}  // namespace live_schemas_test
