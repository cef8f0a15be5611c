// The patch engine on its own: pointers, index forms, the six operations and
// merges, member order, the size cap; then python3-jsonpatch and RFC 7396's
// merge procedure on generated cases.
#include "mcp/src/tools/patch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "test-support/src/alloc_guard.h"

namespace {

namespace json = vorn_base::json;
namespace patch = vorn_mcp::tools::patch;
using json::Value;

// Bad JSON in a table row is reported with its text, and the test goes on with a null value
// instead of reading an empty result.
Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : Value();
}

TEST(Patch, PointersAndIndexes) {
  // The empty pointer has no tokens and means the whole document, while "/" has one empty token
  // and means the member whose name is empty.
  EXPECT_EQ(*patch::tokens(""), patch::Tokens{});
  EXPECT_EQ(*patch::tokens("/"), patch::Tokens{""});
  EXPECT_EQ(*patch::tokens("/a/"), (patch::Tokens{"a", ""}));
  EXPECT_EQ(*patch::tokens("/a~1b"), patch::Tokens{"a/b"});
  // This fixes the order of unescaping. In "m~01" the ~0 becomes ~ and the 1 after it stays,
  // giving "m~1". Turning ~0 into ~ first and then looking for ~1 would give "m/".
  EXPECT_EQ(*patch::tokens("/m~01"), patch::Tokens{"m~1"});
  EXPECT_EQ(patch::tokens("voice").error(), "path 'voice' is not a JSON Pointer (it starts with /)");

  // length is the size of the array, and end says whether the position just past the last element
  // is allowed, as it is when adding. An empty index means the token must be refused with message.
  struct Case {
    std::string_view token;
    std::size_t length;
    bool end;
    std::optional<std::size_t> index;
    std::string_view message;
  };
  // With three elements "3" is valid only when end is true, and "-" then stands for 3. Signs and
  // leading zeros are accepted, so "+0" and "007" are indexes. 18446744073709551616 is 2^64, one
  // more than 64 bits can hold, and is refused as no index instead of wrapping to 0.
  const Case cases[] = {
      {"-", 3, true, 3, ""},
      {"-", 3, false, {}, "'-' is not an array index"},
      {"+0", 3, false, 0, ""},
      {"00", 3, false, 0, ""},
      {"007", 8, false, 7, ""},
      {"+3", 4, false, 3, ""},
      {"3", 3, true, 3, ""},
      {"3", 3, false, {}, "index 3 is out of range (the array has 3)"},
      {"", 3, false, {}, "'' is not an array index"},
      {"+", 3, false, {}, "'+' is not an array index"},
      {"++1", 3, false, {}, "'++1' is not an array index"},
      {"-1", 3, false, {}, "'-1' is not an array index"},
      {"1e0", 3, false, {}, "'1e0' is not an array index"},
      {"18446744073709551616", 3, false, {}, "'18446744073709551616' is not an array index"},
  };
  for (const Case& c : cases) {
    auto got = patch::index(c.token, c.length, c.end);
    if (c.index) {
      ASSERT_TRUE(got) << c.token << ": " << got.error();
      EXPECT_EQ(*got, *c.index) << c.token;
    } else {
      ASSERT_FALSE(got) << c.token;
      EXPECT_EQ(got.error(), c.message);
    }
  }
}

// Each case: the document, the patch, and the result (compact, member order
// included) or the refused position and message.
TEST(Patch, OperationsTable) {
  // An empty message means the patch must succeed and give result. Otherwise at is the position
  // the error must name, such as patch[1] for the second operation.
  struct Case {
    std::string_view document, patch, result;
    std::string_view at = "", message = "";
  };
  // Results are compared as text, so each row also fixes the member order. In the first row,
  // taking out name moves voice into its place, and name then goes to the end: id, voice, gm,
  // name. An add on an existing member leaves it where it was.
  const Case cases[] = {
      // replace moves the member last, the last one into its place
      {R"({"id":"k","name":"a","gm":1,"voice":{}})", R"([{"op":"replace","path":"/name","value":"b"}])",
       R"({"id":"k","voice":{},"gm":1,"name":"b"})"},
      {R"({"a":1,"b":2,"c":3})", R"([{"op":"remove","path":"/a"}])", R"({"c":3,"b":2})"},
      {R"({"a":1,"b":2})", R"([{"op":"add","path":"/a","value":9}])", R"({"a":9,"b":2})"},
      {R"({"s":[1,2]})", R"([{"op":"add","path":"/s/-","value":3}])", R"({"s":[1,2,3]})"},
      {R"({"s":[1,2]})", R"([{"op":"add","path":"/s/0","value":0}])", R"({"s":[0,1,2]})"},
      {R"({"s":[1,2]})", R"([{"op":"replace","path":"/s/+0","value":5}])", R"({"s":[5,2]})"},
      {R"({"s":[1,2]})", R"([{"op":"remove","path":"/s/00"}])", R"({"s":[2]})"},
      {R"({"s":[1,2]})", R"([{"op":"remove","path":"/s/-"}])", "", "patch[0]", "'-' is not an array index"},
      {R"({"a/b":1,"m~1":2})", R"([{"op":"remove","path":"/a~1b"},{"op":"test","path":"/m~01","value":2}])",
       R"({"m~1":2})"},
      {R"({"a":{"b":1}})", R"([{"op":"move","from":"/a","path":"/a/c"}])", "", "patch[0]",
       "cannot move a value into itself"},
      {R"({"a":1,"b":2})", R"([{"op":"move","from":"/a","path":"/a"}])", R"({"b":2,"a":1})"},
      {R"({"a":[1],"b":{}})", R"([{"op":"copy","from":"/a","path":"/b/x"}])", R"({"a":[1],"b":{"x":[1]}})"},
      {R"({"a":1})", R"([{"op":"remove","path":""}])", "", "patch[0]", "the whole document cannot be the target here"},
      {R"({"a":1})", R"([{"op":"add","path":"","value":{"z":0}}])", R"({"z":0})"},
      {R"({"a":1})", R"([{"op":"replace","path":"","value":[1]}])", "[1]"},
      // test: integers and decimals apart, objects in any order
      {R"({"a":1.0})", R"([{"op":"test","path":"/a","value":1}])", "", "patch[0]", "test failed: \"/a\" is not 1"},
      {R"({"a":1})", R"([{"op":"test","path":"/a","value":1}])", R"({"a":1})"},
      {R"({"o":{"x":1,"y":2}})", R"([{"op":"test","path":"/o","value":{"y":2,"x":1}}])", R"({"o":{"x":1,"y":2}})"},
      // the first failure names its position; earlier operations are undone
      {R"({"a":1,"b":2})", R"([{"op":"remove","path":"/a"},{"op":"test","path":"/b","value":3}])", "", "patch[1]",
       "test failed: \"/b\" is not 3"},
      {R"({})", R"([{"path":"/a"}])", "", "patch[0]", "needs op (add, remove, replace, move, copy, test)"},
      {R"({})", R"([{"op":"add"}])", "", "patch[0]", "needs path (a JSON Pointer such as /attitude/axes/x)"},
      {R"({})", R"([{"op":"add","path":"/a"}])", "", "patch[0]", "add needs value"},
      {R"({"a":1})", R"([{"op":"replace","path":"/a"}])", "", "patch[0]", "replace needs value"},
      {R"({})", R"([{"op":"copy","path":"/a"}])", "", "patch[0]", "copy needs from"},
      {R"({})", R"([{"op":"jump","path":"/a"}])", "", "patch[0]", "unknown op 'jump'"},
      {R"({"s":[1]})", R"([{"op":"replace","path":"/s/x","value":1}])", "", "patch[0]", "'x' is not an array index"},
      {R"({"s":[1]})", R"([{"op":"add","path":"/s/2","value":1}])", "", "patch[0]",
       "index 2 is out of range (the array has 1)"},
      {R"({})", R"([{"op":"replace","path":"/n","value":1}])", "", "patch[0]", "no 'n'"},
      {R"({})", R"([{"op":"remove","path":"/n"}])", "", "patch[0]", "no 'n' to remove"},
      {R"({"n":1})", R"([{"op":"add","path":"/n/x/y","value":1}])", "", "patch[0]",
       "'x' is inside a value that is not an object or array"},
      {R"({"n":1})", R"([{"op":"add","path":"/n/x","value":1}])", "", "patch[0]", "the parent is not an object or array"},
      {R"({"a":1})", "[]", R"({"a":1})"},
      {R"({"a":1})", R"("text")", "", "patch", "is a JSON Patch (an array of operations) or a merge patch (an object)"},
      // merge: null removes (the last member fills the place), objects merge member by member
      {R"({"id":"k","description":"d","tags":["x"],"name":"n"})", R"({"description":"e","tags":null})",
       R"({"id":"k","description":"e","name":"n"})"},
      {R"({"a":{"b":1,"c":2},"d":3})", R"({"a":{"b":null,"e":4},"f":[1]})", R"({"a":{"c":2,"e":4},"d":3,"f":[1]})"},
      {R"({"a":1})", R"({"a":{"b":null}})", R"({"a":{}})"},
  };
  for (const Case& c : cases) {
    Value document = doc(c.document);
    // A full copy taken before the patch, since apply changes the document in place and a refusal
    // has to leave it as it was.
    const Value before = document;
    auto got = patch::apply(document, doc(c.patch));
    if (c.message.empty()) {
      ASSERT_TRUE(got) << c.patch << ": " << got.error().message;
      EXPECT_EQ(json::dump(document), c.result) << c.patch;
      const Value given = doc(c.patch);
      // On success apply returns a count: the operations of a JSON Patch, or the top-level members
      // of a merge patch. An empty array gives 0, and {"description":"e","tags":null} gives 2.
      EXPECT_EQ(*got, given.size()) << c.patch;
    } else {
      ASSERT_FALSE(got) << c.patch;
      EXPECT_EQ(got.error().message, c.message) << c.patch;
      EXPECT_EQ(got.error().path.value_or(""), "$." + std::string(c.at));
      EXPECT_EQ(got.error().in.value_or(""), "arguments");
      // The dumps include member order, so undoing the earlier operations must also put the
      // members back in their places, not only restore their values.
      EXPECT_EQ(json::dump(document), json::dump(before)) << "a refusal changes nothing: " << c.patch;
    }
  }
}

TEST(Patch, SelfCopiesStopAtTheLimitBeforeTheyAreMade) {
  Value document = doc(R"({"id":"k","voice":{"sources":[{"type":"modal","modes":[{"ratio":1,"level":1}]}]}})");
  const Value before = document;
  Value ops = Value::array();
  // Each copy holds every earlier one: the document doubles per operation.
  for (int i = 0; i < 40; ++i) {
    // The voice starts at 62 bytes of compact text, and each copy doubles it and adds the new key.
    // It passes 4194304 bytes at about the sixteenth copy, well before the fortieth.
    ops.push_back(Value{{"op", "copy"}, {"from", "/voice"}, {"path", "/voice/copy" + std::to_string(i)}});
  }
  std::size_t peak = 0;
  // Declared outside the measured block so the result can be checked after it. decltype does not
  // evaluate its operand, so no patch is applied on this line.
  std::optional<decltype(patch::apply(document, ops))> got;
  {
    // Refused before the copies are made: the heap never holds a document
    // much past the limit, where forty doublings would need terabytes.
    vorn_test::PeakBytesScope heap;
    got.emplace(patch::apply(document, ops));
    // The peak is read while the scope is still open, so that the allocations of the checks below
    // are not counted in it.
    peak = heap.peak();
  }
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().message, "the patched definition would pass 4194304 bytes, the document limit");
  EXPECT_TRUE(json::same(document, before));
  // 64 MiB is sixteen times the document limit. That leaves room for the parsed tree, which takes
  // more memory than its text, yet is far below what making all the copies would need.
  EXPECT_LT(peak, std::size_t{64} << 20);
  // The size the engine keeps is the compact text's, to the byte.
  Value grown = before;
  Value few = Value::array();
  for (int i = 0; i < 6; ++i) {
    // The index runs through 0, 1, 2 twice, so the last three copies replace members made by the
    // first three. A running size that added the new value without taking off the old one would be
    // wrong here.
    few.push_back(Value{{"op", "copy"}, {"from", "/voice"}, {"path", "/voice/copy" + std::to_string(i % 3)}});
  }
  ASSERT_TRUE(patch::apply(grown, few));
  const std::uint64_t exact = json::dump(grown).size();
  EXPECT_EQ(patch::compact_size(grown), exact);
  Value at_limit = before;
  // The limit includes its own value: a result of exactly that many bytes is accepted, and one
  // byte less room is refused.
  EXPECT_TRUE(patch::apply(at_limit, few, exact));
  Value past = before;
  EXPECT_FALSE(patch::apply(past, few, exact - 1));
}

// ---- the oracles ----

constexpr const char* oracle = R"py(
import json, sys
import jsonpatch
def merge(target, patch):
    if isinstance(patch, dict):
        if not isinstance(target, dict):
            target = {}
        for k, v in patch.items():
            if v is None:
                target.pop(k, None)
            else:
                target[k] = merge(target.get(k), v)
        return target
    return patch
out = []
for document, patch in json.load(open(sys.argv[1])):
    try:
        if isinstance(patch, list):
            out.append([True, jsonpatch.apply_patch(document, patch)])
        else:
            out.append([True, merge(document, patch)])
    except Exception:
        out.append([False, None])
print(json.dumps(out))
)py";

// The shell command exits with 0 only if the module can be imported. It uses the same interpreter
// path as the oracle run below, so the check holds for that run.
bool have_jsonpatch() { return std::system("/usr/bin/python3 -c 'import jsonpatch' 2>/dev/null") == 0; }

// Small documents of integers, strings, arrays and objects, and patches over
// a pool of paths. Integers only (python's 1 == 1.0 and True == 1), plain
// decimal indexes only, and no copy from the whole document: the ways the
// engine's reading departs from the library's.
struct Generator {
  // The fixed seed gives the same sequence on each run, so a failing case can be reproduced.
  // Adding or moving a call to pick changes the cases that come after it.
  std::mt19937 random{20260};
  // Returns 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); }
  Value value(int depth) {
    // Below depth 2 only the first three kinds, which hold nothing, can be picked, and that ends
    // the recursion. Called with depth 1, it nests containers at most two deep. Both 4 and 5 fall
    // to the default, so objects come up twice as often as arrays.
    switch (depth > 2 ? pick(3) : pick(6)) {
      case 0:
        return pick(10);
      case 1:
        return std::string(1, static_cast<char>('p' + pick(3)));
      case 2:
        return nullptr;
      case 3: {
        Value a = Value::array();
        for (int n = pick(4); n > 0; --n) a.push_back(value(depth + 1));
        return a;
      }
      default: {
        Value o = Value::object();
        // Names are drawn from a to d and may repeat, in which case the later value replaces the
        // earlier one. The object can end up with fewer members than were drawn.
        for (int n = pick(4); n > 0; --n) o[std::string(1, static_cast<char>('a' + pick(4)))] = value(depth + 1);
        return o;
      }
    }
  }
  std::string path(bool may_be_root) {
    static const char* const pool[] = {"/a", "/b", "/a/a", "/a/0", "/a/1", "/b/-", "/a/-", "/c/b", "/d/0/a",
                                       "/a/b/c", "/b/0", "/c", "/a/2", "/d/-", "/d/1"};
    // About one path in twenty is the whole document, and only for callers that allow it.
    if (may_be_root && pick(20) == 0) return "";
    return pool[pick(static_cast<int>(std::size(pool)))];
  }
  Value operation() {
    static const char* const ops[] = {"add", "remove", "replace", "move", "copy", "test"};
    const std::string op = ops[pick(6)];
    Value o = Value::object();
    o["op"] = op;
    // move and copy do not get the whole document as their target, and the from below does not get
    // it either. The other four operations may.
    o["path"] = path(op != "move" && op != "copy");
    if (op == "move" || op == "copy") o["from"] = path(false);
    if (op == "add" || op == "replace" || op == "test") o["value"] = value(1);
    return o;
  }
};

TEST(PatchOracle, AgreesWithJsonpatchAndTheMergeProcedure) {
  // Without the Python module there is nothing to compare with, so the test is skipped, not
  // failed.
  if (!have_jsonpatch()) GTEST_SKIP() << "python3-jsonpatch is not installed (scripts/install-deps adds it)";
  Generator g;
  Value cases = Value::array();
  for (int i = 0; i < 600; ++i) {
    Value document = Value::object();
    for (int n = 1 + g.pick(4); n > 0; --n) document[std::string(1, static_cast<char>('a' + g.pick(4)))] = g.value(1);
    Value p;
    // Every fourth case is a merge patch, so 600 cases give 150 merges and 450 lists of
    // operations.
    if (i % 4 == 3) {
      p = Value::object();
      for (int n = 1 + g.pick(3); n > 0; --n) {
        // A null removes the member in a merge. It is chosen on purpose a third of the time, and
        // the value generator can also return one.
        p[std::string(1, static_cast<char>('a' + g.pick(4)))] = g.pick(3) == 0 ? Value(nullptr) : g.value(1);
      }
    } else {
      p = Value::array();
      for (int n = 1 + g.pick(4); n > 0; --n) p.push_back(g.operation());
    }
    cases.push_back(Value::array({std::move(document), std::move(p)}));
  }
  // The process id in the name keeps two runs in the same build folder from overwriting each
  // other's cases.
  const auto dir = std::filesystem::path(VORN_TEST_BINARY_DIR) / ("patch-oracle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream is closed at the end of its statement, so both files are complete on disk
  // before Python opens them.
  std::ofstream(dir / "cases.json") << json::dump(cases);
  std::ofstream(dir / "oracle.py") << oracle;
  const std::string command =
      "/usr/bin/python3 '" + (dir / "oracle.py").string() + "' '" + (dir / "cases.json").string() + "'";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    // A status of 0 means the script ran to its end. A patch that Python refuses does not change
    // the status, because the script catches the exception and records it as a refusal for that
    // case.
    EXPECT_EQ(::pclose(pipe), 0);
  }
  std::filesystem::remove_all(dir);
  auto verdicts = json::parse(out);
  ASSERT_TRUE(verdicts) << out;
  ASSERT_EQ(verdicts->size(), cases.size());
  std::size_t refused = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Value document = cases[i][0];
    auto ours = patch::apply(document, cases[i][1]);
    const Value& theirs = (*verdicts)[i];
    const bool accepted = theirs[0].get<bool>();
    if (!accepted) ++refused;
    // Only whether the patch is accepted has to agree, as the wording of a refusal belongs to each
    // side. The test stops at the first disagreement and prints the case.
    ASSERT_EQ(ours.has_value(), accepted) << json::dump(cases[i]) << (ours ? "" : ": " + ours.error().message);
    if (accepted) {
      // Compared as values, not as text: Python keeps the remaining members in order after a
      // removal, while the engine moves the last one into the gap.
      EXPECT_TRUE(json::same(document, theirs[1])) << json::dump(cases[i]) << " gave " << json::dump(document);
    }
  }
  // Both sides are exercised.
  EXPECT_GT(refused, 50u);
  // Fewer than 450 of the 600 may be refused. The Python merge procedure refuses nothing, so its
  // 150 cases alone are not enough to pass, and at least one list of operations must be accepted
  // too.
  EXPECT_LT(refused, cases.size() - 150);
}

}  // namespace
