// master_song_export on the tool side: an app on the socket serves the
// capture, a stand-in worker writes the staged WAV, and the tool publishes it
// under the first free name, or refuses and leaves nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>

#include "base/src/json.h"
#include "mcp/src/tools/mastering/mastering.h"
#include "mcp/src/tools/render/render.h"
#include "native-audio/src/bounce/publish.h"
#include "mcp/tests/python_oracle.h"
#include "mcp/tests/scripted_app.h"
#include "test-support/src/temp_folder.h"

namespace master_export_test {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace mastering = vorn_mcp::tools::mastering;
namespace publish = vorn_native_audio::bounce::publish;
using json::Value;
using namespace vorn_mcp;

// value() throws on malformed text, so a typing error in a literal stops the test at once.
Value parse(std::string_view text) { return json::parse(text).value(); }

// The session, song id and revision here must agree with the guard below, and the library path has
// to turn up in the worker's job.
constexpr const char* capture =
    R"({"document":{"version":8},"tempo":120,"library":"/lib","fallback":"glass","revision":4,"song_id":"s-1","session":"x"})";

// Members are built in the order they are declared: the folder comes before the app that opens its
// socket there, and everything the context is made from comes before the context. Moving one past
// its user would hand over an object not yet built.
struct MasterExport : ::testing::Test {
  vorn_test::TempFolder support;
  vorn_test::scripted_app::App app{support.path};
  config::Config config;
  library::Library library = library::Library::make("/tmp/none");
  scratch::Scratch scratch{"/tmp/none"};
  // The context shares this flag, so a test can raise it while the tool is in the middle of a
  // call.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  tools::Ctx ctx{config, library, scratch, "2025-11-25", cancel, [](std::string_view) {}};
  // Each job the tool hands to the worker, in order, kept even when the worker then fails.
  std::vector<Value> jobs;
  // What the stand-in worker does besides writing the WAV; its answer.
  std::function<std::expected<Value, error::ToolError>()> worker = [] {
    // The figures have two decimals so that the rounding in the tool's sentence shows: -14.04
    // becomes -14.0 and -1.26 becomes -1.3.
    return parse(R"({"format":"24-bit stereo PCM WAV","integrated_lufs":-14.04,"true_peak_dbtp":-1.26})");
  };

  void SetUp() override {
    ::setenv("VORN_DESKTOP_DATA_DIR", support.path.c_str(), 1);
    tools::render::set_runner([this](const Value& job, config::Duration, const std::atomic<bool>&,
                                     const std::function<void(std::string_view)>&) {
      jobs.push_back(job);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the worker's answer is given. It is written even for answers that fail, which gives the
      // failure tests something that must be cleaned up.
      std::ofstream(std::string(*json::find_str(job, "wav"))) << "RIFF";
      return worker();
    });
  }
  // The runner captures this fixture and must not outlive it. The hooks are taken off here and not
  // in the tests because this also runs after an ASSERT has left a test early.
  void TearDown() override {
    tools::render::set_runner(nullptr);
    publish::set_exclusive_move(nullptr);
    ::unsetenv("VORN_DESKTOP_DATA_DIR");
  }

  // The tool called once while the app answers its one request.
  tools::Result call(const Value& arguments, const std::string& answer = std::string("{\"result\":") + capture + "}\n") {
    // The tool runs inside the lambda while the app is serving, and its result is carried out by
    // reference.
    tools::Result got;
    app.serve(answer, [&] { got = mastering::export_song(ctx, arguments); });
    return got;
  }

  // Directory order is unspecified, hence the sort. Dot names are included, so a staging folder
  // left behind would show up in the comparisons.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

// The three members the schema requires and nothing else, so each optional setting takes its
// default.
const Value guard = parse(R"({"session":"x","song_id":"s-1","revision":4})");

TEST_F(MasterExport, GuardOnlyNumbersTheDefaultName) {
  // The tool reports a resolved path. Exports does not exist before the first call, so its parent
  // is what gets resolved.
  const fs::path exports = fs::canonical(support.path) / "Exports";
  // Every call finds the names of the earlier ones taken; the first has no number and counting
  // goes on from 2.
  for (const char* expected : {"Song master.wav", "Song master 2.wav", "Song master 3.wav"}) {
    auto got = call(guard);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(json::find_str(got->structured, "path"), (exports / expected).string());
    EXPECT_EQ(got->text, "Exported " + (exports / expected).string() + " at -14.0 LUFS and -1.3 dBTP.");
  }
  // The exact list also shows that no staging folder remains. A space sorts before a dot, which
  // puts "Song master 2.wav" ahead of "Song master.wav".
  EXPECT_EQ(names_in(exports), (std::vector<std::string>{"Song master 2.wav", "Song master 3.wav", "Song master.wav"}));

  // This refers into the jobs vector, so it is read only until the next call, which appends a job
  // and may move the elements.
  const Value& job = jobs.at(0);
  std::vector<std::string> keys;
  for (const auto& [key, value] : job.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"job", "song", "mix", "fade_in_seconds", "fade_out_seconds", "target_lufs",
                                            "ceiling_dbtp", "data", "library", "max_bytes", "wav"}));
  EXPECT_EQ(job["song"], parse(capture));
  // A mix that was not asked for is still a member of the job, as null.
  EXPECT_TRUE(json::is_null(job["mix"]));
  EXPECT_EQ(json::find_f64(job, "target_lufs"), -14.0);
  EXPECT_EQ(json::find_f64(job, "ceiling_dbtp"), -1.0);
  EXPECT_EQ(json::find_str(job, "library"), "/lib");
  // 536870912 is 512 * 1024 * 1024.
  EXPECT_EQ(json::find_u64(job, "max_bytes"), 536870912u);
  EXPECT_EQ(json::find_str(job, "data"), support.path.string());
  const fs::path wav(std::string(*json::find_str(job, "wav")));
  EXPECT_EQ(wav.filename(), "master.wav");
  // The worker writes to Exports/.vorn-master-.../master.wav. Staging below the destination keeps
  // both on one file system, which a rename to the final name needs.
  EXPECT_EQ(wav.parent_path().parent_path(), exports);
  EXPECT_TRUE(wav.parent_path().filename().string().starts_with(".vorn-master-"));

  auto answer = call(guard);
  ASSERT_TRUE(answer);
  std::vector<std::string> last;
  for (const auto& [key, value] : answer->structured.items()) last.push_back(key);
  ASSERT_GE(last.size(), 3u);
  // The worker's figures come first and these three are added after them; the size check above
  // keeps the step back from the end within the vector.
  EXPECT_EQ(std::vector<std::string>(last.end() - 3, last.end()),
            (std::vector<std::string>{"path", "song_id", "revision"}));
  EXPECT_EQ(answer->structured["song_id"], "s-1");
  EXPECT_EQ(answer->structured["revision"], 4);
}

TEST_F(MasterExport, NamesAndFolders) {
  vorn_test::TempFolder out;
  struct Case {
    const char* name;
    const char* file;
  };
  // One ".wav" in lower case is dropped before the extension is added, so "x.WAV" keeps its own
  // and gains another. Separators turn into spaces, leading dots go, and a name with nothing left
  // becomes "Song".
  const Case cases[] = {
      {"x.wav", "x.wav"}, {"x.WAV", "x.WAV.wav"}, {".wav", "Song.wav"}, {"a/b:c", "a b c.wav"}, {"..hidden", "hidden.wav"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value arguments = guard;
    arguments["name"] = c.name;
    arguments["output_directory"] = out.path.string();
    auto got = call(arguments);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(json::find_str(got->structured, "path"), (out / c.file).string());
    EXPECT_TRUE(fs::exists(out / c.file));
  }
  // Five cases give five files, so no two names collided and nothing staged is left.
  EXPECT_EQ(names_in(out.path).size(), std::size(cases));

  std::ofstream(out / "a file") << "x";
  // A relative path, a file and a folder that does not exist all get one sentence; the tool does
  // not create a folder the caller named.
  for (const std::string& folder : {std::string("relative/folder"), (out / "a file").string(), (out / "none").string()}) {
    SCOPED_TRACE(folder);
    Value arguments = guard;
    arguments["output_directory"] = folder;
    jobs.clear();
    auto got = call(arguments);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Choose an existing absolute folder.");
    EXPECT_EQ(got.error().path, "$.output_directory");
    EXPECT_EQ(got.error().in, "arguments");
    // The folder is refused before a worker is started, so a bad argument costs no render.
    EXPECT_TRUE(jobs.empty());
  }
  // Neither a good nor a bad output_directory makes the tool fall back on, or create, the default
  // folder.
  EXPECT_FALSE(fs::exists(support / "Exports"));
}

TEST_F(MasterExport, CancelsAndFailuresLeaveNothing) {
  vorn_test::TempFolder out;
  Value arguments = guard;
  arguments["output_directory"] = out.path.string();
  struct Case {
    const char* name;
    std::function<std::expected<Value, error::ToolError>()> worker;
    const char* error;
  };
  const Case cases[] = {
      // The worker parent stops the child and gives its own sentence.
      {"cancelled while the worker runs", [] { return std::unexpected(error::ToolError::make("cancelled")); },
       "cancelled"},
      {"cancelled after the worker answered",
       [this] {
         // The flag goes up while the worker is still answering with success, so only a check made
         // after the render can stop the publishing.
         cancel->store(true);
         return parse("{}");
       },
       "The export was cancelled."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case leaves the flag raised, and each case has to start without it.
    cancel->store(false);
    worker = c.worker;
    auto got = call(arguments);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.error);
    EXPECT_TRUE(names_in(out.path).empty());
  }
  // Lowered once more so that the refusal below can only come from the app, whose sentence reaches
  // the caller unchanged.
  cancel->store(false);
  auto refused = call(arguments, "{\"error\":\"The session, song, or revision changed.\"}\n");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "The session, song, or revision changed.");
  EXPECT_TRUE(names_in(out.path).empty());
}

TEST_F(MasterExport, WithoutAnExclusiveRenameTheMasterIsCopied) {
  vorn_test::TempFolder out;
  Value arguments = guard;
  arguments["output_directory"] = out.path.string();
  // Stands for a file system that cannot rename without replacing, so publishing has to take its
  // other way.
  publish::set_exclusive_move([](const fs::path&, const fs::path&) { return EOPNOTSUPP; });
  // With the first name occupied, the copy must keep the promise of the rename: move on to the
  // next free name and never overwrite.
  std::ofstream(out / "Song master.wav") << "taken";
  auto got = call(arguments);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(names_in(out.path), (std::vector<std::string>{"Song master 2.wav", "Song master.wav"}));
  std::ifstream copied(out / "Song master 2.wav");
  // The content is compared as well, since a copy could leave a file with the right name and
  // nothing in it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "RIFF");
  std::ifstream kept(out / "Song master.wav");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "taken");
}

// The schema is a valid 2020-12 schema whose members keep the order agents
// read, with integer bounds written as integers (read with object_pairs_hook
// and Python's own number types).
TEST(MasterSchema, OrderAndNumberForms) {
  // Reading objects as lists of pairs keeps the member order that a dict comparison would ignore.
  // Types are compared beside values because 600 == 600.0 holds in Python, and a bound written as
  // 600.0 would otherwise pass.
  const Value problems = vorn_mcp::test::run_python("master-schema", R"py(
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
expect("keys", keys(s), ["type", "additionalProperties", "properties", "required"])
expect("required", get(s, "required"), ["session", "song_id", "revision"])
p = get(s, "properties")
expect("properties", keys(p), ["session", "song_id", "revision", "fade_in_seconds", "fade_out_seconds",
                               "target_lufs", "ceiling_dbtp", "name", "output_directory", "mix"])
for name, lo, hi in [("fade_in_seconds", 0, 600), ("fade_out_seconds", 0, 600), ("target_lufs", -30, -8)]:
    expect(name + " keys", keys(get(p, name)), ["type", "minimum", "maximum", "description"])
    expect(name + " minimum", get(get(p, name), "minimum"), lo)
    expect(name + " maximum", get(get(p, name), "maximum"), hi)
expect("ceiling minimum", get(get(p, "ceiling_dbtp"), "minimum"), -12)
expect("ceiling maximum", get(get(p, "ceiling_dbtp"), "maximum"), -0.1)
expect("name", [get(get(p, "name"), k) for k in ("minLength", "maxLength")], [1, 120])
expect("folder", [get(get(p, "output_directory"), k) for k in ("minLength", "maxLength")], [1, 4096])
mix = get(p, "mix")
expect("mix keys", keys(mix), ["type", "maxItems", "description", "items"])
expect("mix maxItems", get(mix, "maxItems"), 7)
item = get(mix, "items")
expect("item keys", keys(item), ["type", "additionalProperties", "properties", "required"])
expect("item required", get(item, "required"), ["strip"])
ip = get(item, "properties")
expect("item properties", keys(ip), ["strip", "level_db", "pan"])
expect("strips", get(get(ip, "strip"), "enum"), ["track0", "track1", "track2", "track3", "track4", "track5", "drums"])
expect("level", [get(get(ip, "level_db"), k) for k in ("minimum", "maximum")], [-60.0, 6.0])
expect("pan", [get(get(ip, "pan"), k) for k in ("minimum", "maximum")], [-1.0, 1.0])
print(json.dumps(problems))
)py", mastering::schema());
  // The script collects every mismatch and prints them as one array, so a failure shows all of
  // them together.
  EXPECT_EQ(problems, Value::array()) << json::dump(problems);

  const Value entry = mastering::row().describe();
  EXPECT_EQ(entry["name"], "master_song_export");
  EXPECT_EQ(entry["title"], "Engineer and export a song master");
  // Compared as text, which fixes the order of the annotations along with their values.
  EXPECT_EQ(json::dump(entry["annotations"]),
            R"({"title":"Engineer and export a song master","readOnlyHint":false,"destructiveHint":false,)"
            R"("idempotentHint":false,"openWorldHint":false})");
  EXPECT_TRUE(mastering::row().progress);
}

}  // namespace master_export_test
