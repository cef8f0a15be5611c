// sequence_song_copy against a scripted app: the file it publishes opens in
// the tools people use and in our own reader, its names move on to the next
// free one, and a refusal or a success leaves nothing else behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "base/src/json.h"
#include "mcp/src/tools/sequence/copy.h"
#include "mcp/tests/python_oracle.h"
#include "mcp/tests/scripted_app.h"
#include "mcp/tests/sequence/copy_reply.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/open.h"

namespace sequence_copy_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
using json::Value;
using namespace vorn_mcp;

// Takes the parsed value outright, so callers pass text that has to be valid JSON.
Value parse(std::string_view text) { return json::parse(text).value(); }

// Returns what the command writes to standard output. The exit status is not passed on, so the
// tests judge an outside tool by its text, such as the "No errors detected" of unzip.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  // Output of any length is gathered in pieces of up to 4096 bytes. The append goes by the count
  // read, so zero bytes inside an unpacked entry do not cut the text short.
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Reads the bytes as they are. A file that can't be opened gives an empty string, so a
// before-and-after comparison means something only when the file was written first.
std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Name, mode, size and time of every entry, as `ls -lA` shows them.
std::string listing(const fs::path& folder) {
  // -A includes dot files, so a hidden leftover would show, and full-iso times reveal a rewrite
  // that keeps the size. The tail drops the "total" line, which counts disk blocks and is not an
  // entry.
  return shell("ls -lA --time-style=full-iso '" + folder.string() + "' | tail -n +2");
}

// Members are initialised in the order they are declared: app needs support.path, and ctx is built
// from the config, library, scratch and cancel above it. Moving ctx higher would hand it members
// not yet constructed.
struct SongCopy : ::testing::Test {
  // Stands for the desktop app's data folder; the scripted app is built on this path. The copies
  // go to the separate folder below, so a listing of that one shows the tool's output alone.
  vorn_test::TempFolder support;
  vorn_test::TempFolder out;
  vorn_test::scripted_app::App app{support.path};
  config::Config config;
  library::Library library = library::Library::make("/tmp/none");
  scratch::Scratch scratch{"/tmp/none"};
  // Shared with ctx, so a test that sets it cancels the calls it makes from then on. Nothing here
  // resets it, but each test gets a new fixture and so a new flag.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  tools::Ctx ctx{config, library, scratch, "2025-11-25", cancel, [](std::string_view) {}};

  // Points the code under test at the folder the scripted app was built on. The app member already
  // exists by now, since gtest constructs the fixture before it runs SetUp.
  void SetUp() override { ::setenv("VORN_DESKTOP_DATA_DIR", support.path.c_str(), 1); }
  // The environment belongs to the whole process, so without this later tests would inherit the
  // path of this test's folder.
  void TearDown() override { ::unsetenv("VORN_DESKTOP_DATA_DIR"); }

  // A request that succeeds as it stands; each test changes just the member it is about. Bars
  // count from 1, so parts of one bar each at bars 1 and 2 exactly fill the two-bar copy. The song
  // id and revision are those of the scripted reply.
  Value arguments(std::string_view name) const {
    Value a = parse(R"({"session":"x","song_id":"s-1","revision":4,"bars":2,
                        "parts":[{"track":0,"start_bar":1,"bars":1,"source_layer":0},
                                 {"track":1,"start_bar":2,"bars":1,"source_layer":1}]})");
    a["name"] = std::string(name);
    a["output_directory"] = out.path.string();
    return a;
  }

  // Runs the tool while the scripted app stands ready with one reply. Pass request to see what the
  // app was sent; leave it null when only the outcome matters.
  tools::Result call(const Value& arguments, std::string* request = nullptr) {
    tools::Result got;
    // serve gives back the line the app received, which is empty when the tool refused before
    // asking. The lambda fills got by reference while serve is running.
    const std::string sent =
        app.serve(vorn_mcp::test::song_copy_reply(), [&] { got = tools::sequence::export_copy(ctx, arguments); });
    if (request) *request = sent;
    return got;
  }
};

TEST_F(SongCopy, TheFileOpensEverywhereAndTheAnswerCountsTheParts) {
  // Stands for the open song, which the copy must not touch. The stream is a temporary that closes
  // at the end of this statement, so the read on the next line sees the full text.
  std::ofstream(support / "current-loop.json") << R"({"version":8,"length":8.0})";
  const std::string before = read(support / "current-loop.json");
  std::string request;
  auto got = call(arguments("Mix"), &request);
  ASSERT_TRUE(got) << got.error().message;
  // Compared as text, so member order counts too. The app is asked for the song by session, id and
  // revision alone; parts, bars, name and folder stay with the tool.
  EXPECT_EQ(request, R"({"tool":"master_song_export","arguments":{"session":"x","song_id":"s-1","revision":4}})");
  const fs::path file = out / "Mix.vornsong";
  EXPECT_EQ(got->text, "Created " + file.string() + ". The open song is unchanged.");
  EXPECT_FALSE(got->audio);
  // Gathered in the order the object gives them, so the check below fails on a reordered answer as
  // well as on a missing or extra key.
  std::vector<std::string> keys;
  for (const auto& [key, value] : got->structured.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "automation", "bars", "parts", "left_out", "revision", "song_id"}));
  EXPECT_EQ(got->structured["path"], file.string());
  // With no automation asked for, the answer still carries the key, as an empty object and not as
  // null.
  EXPECT_EQ(got->structured["automation"], Value::object());
  EXPECT_EQ(got->structured["parts"], 2);
  EXPECT_EQ(got->structured["bars"], 2);
  EXPECT_EQ(got->structured["left_out"], Value::array());
  EXPECT_EQ(read(support / "current-loop.json"), before);

  EXPECT_NE(shell("unzip -t '" + file.string() + "'").find("No errors detected"), std::string::npos);
  const std::string info = shell("zipinfo -v '" + file.string() + "'");
  // zipinfo -v prints one such line per entry, with "none" for an entry that is stored and not
  // compressed.
  const std::regex method("compression method: +([a-z]+)");
  int entries = 0;
  for (auto it = std::sregex_iterator(info.begin(), info.end(), method); it != std::sregex_iterator(); ++it, ++entries)
    EXPECT_EQ((*it)[1], "none") << info;
  // Guards the loop above, which would pass without checking anything if zipinfo failed or its
  // wording did not match.
  EXPECT_GE(entries, 3);
  // The type entry leads the archive, as in OpenDocument packages, so a tool can tell the file
  // type from its first bytes.
  EXPECT_EQ(shell("zipinfo -1 '" + file.string() + "' | head -1"), "mimetype\n");
  // Every asset is held to the digest the manifest gives it.
  const Value manifest = parse(shell("unzip -p '" + file.string() + "' manifest.json"));
  // A manifest without an asset list is accepted here; the digests are compared only where there
  // are assets.
  if (const Value* assets = json::find_array(manifest, "assets")) {
    for (const Value& asset : *assets) {
      const std::string path(json::find_str(asset, "path").value_or(""));
      // sha256sum prints the digest followed by a file name. The cut keeps the 64 hex digits and
      // ends the line, which is why the expected text gets a newline.
      EXPECT_EQ(shell("unzip -p '" + file.string() + "' '" + path + "' | sha256sum | cut -c1-64"),
                std::string(json::find_str(asset, "sha256").value_or("")) + "\n");
    }
  }
  // The outside tools have had their say; now our own reader opens the file as a song. The source
  // is moved into open_kind and can't be used again, and verify is a separate step after opening.
  auto source = vorn_file::container::io::FdSource::open(file);
  ASSERT_TRUE(source);
  auto opened = vorn_file::open::open_kind(std::move(*source), vorn_file::manifest::Kind::Song);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->verify());
  EXPECT_EQ(json::find_array(opened->document, "layers")->size(), 2u);
}

// The answer's lanes are the packed copy's own, read back from the file.
TEST_F(SongCopy, TheAnswerCarriesTheCopysVolumeLanes) {
  Value a = arguments("Lanes");
  // One fade on the master strip, which has to come back as a lane under "master".
  a["automation"] = parse(R"([{"kind": "fade_in", "strip": "master", "start": 0, "end": 2}])");
  auto got = call(a);
  ASSERT_TRUE(got) << got.error().message;
  const Value& lanes = got->structured["automation"];
  // Stops the test here when the lane is missing, before the next line indexes it.
  ASSERT_TRUE(json::find_array(lanes, "master")) << json::dump(lanes);
  // A fade needs at least a point to start from and one to end on.
  EXPECT_GE(lanes["master"].size(), 2u);
  auto source = vorn_file::container::io::FdSource::open(out / "Lanes.vornsong");
  ASSERT_TRUE(source);
  auto opened = vorn_file::open::open_kind(std::move(*source), vorn_file::manifest::Kind::Song);
  ASSERT_TRUE(opened);
  // The whole set of lanes is compared, so a strip present on one side only would fail too.
  EXPECT_EQ(opened->document["racks"]["volume"], lanes);
}

// The calls share one output folder and build on each other: each file made is what the next call
// with the same name runs into.
TEST_F(SongCopy, NamesMoveOnAndStemsAreCleaned) {
  // Numbering starts at 2. The first call finds "Mix" free, the second finds it taken and uses
  // "Mix 2", the third finds both taken and uses "Mix 3".
  for (const char* expected : {"Mix.vornsong", "Mix 2.vornsong", "Mix 3.vornsong"}) {
    auto got = call(arguments("Mix"));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->structured["path"], (out / expected).string());
  }
  struct Case {
    std::string name;
    std::string stem;
  };
  // A slash and a colon each turn into a space. Spaces and dots at the ends go, so " . " has
  // nothing left and falls back to "Song". A 96-character name is kept whole. The four stems
  // differ from each other and from "Mix", so no number is added.
  const Case cases[] = {{"a/b:c", "a b c"}, {"  .hidden ", "hidden"}, {" . ", "Song"}, {std::string(96, 'x'), std::string(96, 'x')}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call(arguments(c.name));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->structured["path"], (out / (c.stem + ".vornsong")).string());
  }
  // After seven successful copies no work file with this prefix may remain beside the published
  // ones.
  for (const auto& e : fs::directory_iterator(out.path))
    EXPECT_FALSE(e.path().filename().string().starts_with(".vorn-master-")) << e.path();
}

TEST_F(SongCopy, RefusalsLeaveTheFolderAsItWas) {
  // A file already bearing the wanted name. Its size and time are part of the listing, so
  // overwriting it would show as clearly as a new file would.
  std::ofstream(out / "Mix.vornsong") << "kept";
  const std::string before = listing(out.path);
  Value outside = arguments("Mix");
  outside["parts"][0]["start_bar"] = 3;  // after the copy's two bars
  auto refused = call(outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(listing(out.path), before);

  // One path that is not absolute, and one that is absolute but names a file. Both get the same
  // message, and before the app is contacted.
  for (const std::string& folder : {std::string("relative"), (out / "Mix.vornsong").string()}) {
    Value a = arguments("Mix");
    a["output_directory"] = folder;
    std::string request;
    auto got = call(a, &request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Choose an existing absolute folder.");
    // The error points at the offending argument, counted from the root of the arguments object.
    EXPECT_EQ(got.error().path, "$.output_directory");
    EXPECT_EQ(request, "") << "the app was asked";
  }
  EXPECT_EQ(listing(out.path), before);

  // Done last, because the flag stays set for the rest of the test and would hide the reasons
  // checked above.
  cancel->store(true);
  auto cancelled = call(arguments("Mix"));
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "Cancelled.");
  EXPECT_EQ(listing(out.path), before);
}

// The request schema's member orders and number forms, read with
// object_pairs_hook and Python's own number types.
TEST(SongCopySchema, OrderAndNumberForms) {
  // The schema is handed over as a file whose path is argv[1]. The hook turns every object into a
  // list of pairs, so the order of members can be compared, which a dict comparison would ignore.
  // The script collects mismatches and prints them as a JSON array, so one run reports them all.
  const Value problems = vorn_mcp::test::run_python("copy-schema", R"py(
import json, sys
from jsonschema import Draft202012Validator
text = open(sys.argv[1]).read()
Draft202012Validator.check_schema(json.loads(text))
s = json.loads(text, object_pairs_hook=lambda pairs: pairs)
def keys(o): return [k for k, _ in o]
def get(o, k): return next(v for key, v in o if key == k)
problems = []
def expect(what, got, want):
    if got != want or type(got) != type(want): problems.append("%s: %r, not %r" % (what, got, want))
obj = ["type", "additionalProperties", "properties", "required"]
expect("keys", keys(s), obj)
expect("required", get(s, "required"), ["session", "song_id", "revision", "parts", "bars", "name", "output_directory"])
p = get(s, "properties")
expect("properties", keys(p), ["session", "song_id", "revision", "parts", "bars", "automation", "name",
    "output_directory", "patterns", "chain", "levels_db", "drums_db", "clear_solos", "track_names"])
expect("parts", keys(get(p, "parts")), ["type", "minItems", "maxItems", "items"])
expect("automation", keys(get(p, "automation")), ["type", "minItems", "maxItems", "description", "items"])
expect("automation items", keys(get(get(p, "automation"), "items")), ["type", "oneOf"])
expect("actions", len(get(get(get(p, "automation"), "items"), "oneOf")), 5)
expect("name", keys(get(p, "name")), ["type", "minLength", "maxLength"])
expect("folder", keys(get(p, "output_directory")), ["type", "minLength", "maxLength", "description"])
for name in ("patterns", "chain", "levels_db"):
    expect(name, keys(get(p, name)), ["type", "maxItems", "description", "items"])
expect("track_names", keys(get(p, "track_names")), ["type", "maxItems", "items"])
expect("chain items", get(get(p, "chain"), "items"), [("type", ["integer", "null"]), ("minimum", 0), ("maximum", 127)])
expect("levels", get(get(p, "levels_db"), "items"), [("type", "number"), ("minimum", -60), ("maximum", 6)])
expect("drums_db", get(p, "drums_db"), [("type", "number"), ("minimum", -60), ("maximum", 6)])
part = get(get(p, "parts"), "items")
expect("part keys", keys(part), obj)
expect("part required", get(part, "required"), ["track", "start_bar", "bars"])
pp = get(part, "properties")
expect("part properties", keys(pp), ["track", "start_bar", "bars", "source_layer", "source_beat", "velocity_scale", "notes"])
expect("source_beat", [get(get(pp, "source_beat"), k) for k in ("minimum", "maximum")], [0, 4096])
expect("velocity_scale", [get(get(pp, "velocity_scale"), k) for k in ("minimum", "maximum")], [0.01, 2.0])
expect("notes", keys(get(pp, "notes")), ["type", "minItems", "maxItems", "items", "description"])
note = get(get(pp, "notes"), "items")
expect("note required", get(note, "required"), ["beat", "midi", "duration", "velocity"])
np = get(note, "properties")
expect("beat", [get(get(np, "beat"), k) for k in ("minimum", "maximum")], [0, 4096])
expect("duration", [get(get(np, "duration"), k) for k in ("minimum", "maximum")], [0.02, 4096.0])
expect("velocity", [get(get(np, "velocity"), k) for k in ("minimum", "maximum")], [0.001, 1.0])
pattern = get(get(p, "patterns"), "items")
expect("pattern required", get(pattern, "required"), ["slot", "length", "swing", "lanes"])
ptp = get(pattern, "properties")
expect("pattern properties", keys(ptp), ["slot", "name", "length", "swing", "lanes"])
expect("swing", [get(get(ptp, "swing"), k) for k in ("minimum", "maximum")], [50, 75])
expect("lanes", get(ptp, "lanes"), [("type", "array"), ("minItems", 12), ("maxItems", 12), ("items", [("type", "object")])])
print(json.dumps(problems))
)py", tools::sequence::schema());
  // An empty array means that no expectation failed; otherwise the dump lists each mismatch with
  // the value found and the value wanted.
  EXPECT_EQ(problems, Value::array()) << json::dump(problems);
  const Value entry = tools::sequence::row().describe();
  EXPECT_EQ(entry["title"], "Arrange a new editable song copy");
  EXPECT_FALSE(tools::sequence::row().progress);
}

}  // namespace sequence_copy_test
