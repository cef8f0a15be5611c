// The worker's tone kind in process, and compare_tone's handler against a
// stand-in runner: the job it sends, its refusals and the text it makes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mcp/src/tools/render/render.h"
#include "mcp/src/worker/worker.h"
#include "mcp/tests/tone/signals.h"
#include "test-support/src/scoped_env.h"

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace render = vorn_mcp::tools::render;
using json::Value;
using namespace vorn_mcp;

// Joins the keys with spaces in the order the object yields them, so comparing the string checks
// both which keys are there and their order.
std::string keys(const Value& v) {
  std::string out;
  for (const auto& [k, _] : v.items()) out += (out.empty() ? "" : " ") + k;
  return out;
}

// Dereferences the result of find without a check, so the key must be present. Where a key may be
// absent, the tests call json::find and compare with nullptr.
const Value& at(const Value& v, std::string_view key) { return *json::find(v, key); }

// The worker points TMPDIR at the job's folder, as its process may; the
// folder goes with the fixture, so the test's own setting comes back.
struct KeepTmpdir {
  // Empty when TMPDIR was not set, which is a different state from set to an empty string; the
  // destructor restores either one.
  std::optional<std::string> was;
  KeepTmpdir() {
    if (const char* v = std::getenv("TMPDIR")) was = v;
  }
  ~KeepTmpdir() {
    if (was) ::setenv("TMPDIR", was->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

// Member order matters. The saved TMPDIR is constructed first and so destroyed last, after the
// folder is gone, and the two paths are built from `folder`, which must exist before them.
struct ToneFiles : ::testing::Test {
  KeepTmpdir tmpdir;
  vorn_test::TempFolder folder;
  fs::path tremolo = folder / "tremolo.wav";
  fs::path plain = folder / "plain.wav";

  void SetUp() override {
    // Both recordings are 10 s long. They share the pitch and differ in the tremolo, so a finding
    // about level movement can come from the reference alone.
    ASSERT_TRUE(worker::write_wav(tremolo, tone_test::sox("synth 10 sine 440 tremolo 5 60", folder)));
    ASSERT_TRUE(worker::write_wav(plain, tone_test::mono(tone_test::sine(440, 10))));
  }
  // Builds the job with no extra arguments; tests add ranges to the returned value before sending
  // it. The limits are 512 MiB (536870912 bytes) and 600 s, far above what these files need.
  Value job(const fs::path& reference, const fs::path& render) const {
    Value j = render::tone_job(Value::object(), reference, render, folder / "work",
                               Value::parse(R"({"input_bytes":536870912,"input_seconds":600})"));
    return j;
  }
};

TEST_F(ToneFiles, WorkerComparesTheCutRecordings) {
  Value j = job(tremolo, plain);
  // From 1 s to 4 s leaves 3 s, the length the answer must report for the reference.
  j["reference_range"] = Value::parse(R"({"from":1,"to":4})");
  // An end that is not a number counts as not given, so the render is measured over its full 10 s.
  j["render_range"] = Value::parse(R"({"to":"six"})");
  auto answer = worker::dispatch(json::dump(j));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(keys(*answer), "comparison findings reference render");
  // The 3 s cut has 144000 samples, which hold 137 frames of 4096 samples at steps of 1024. The
  // sounding time counts one step per frame: 137 · 1024 / 48000 = 2.92266… s, a little under the
  // full length even though the tone sounds throughout.
  EXPECT_EQ(json::dump(at(*answer, "reference")), R"({"seconds":3.0,"sounding_seconds":2.9226666666666667})")
      << json::dump(at(*answer, "reference"));
  EXPECT_EQ(json::find_f64(at(*answer, "render"), "seconds"), 10.0);
  // The findings appear twice, inside the comparison and at the top level, and the two must agree.
  EXPECT_EQ(at(at(*answer, "comparison"), "findings"), at(*answer, "findings"));
  bool moves = false;
  // The finding may stand anywhere in the list, and only its start is compared because the depth
  // that follows is a measured number.
  for (const Value& f : at(*answer, "findings"))
    moves = moves || json::as_str(f)->starts_with("the reference's level moves at 5.00 Hz (");
  EXPECT_TRUE(moves) << json::dump(at(*answer, "findings"));
}

// A WAV cut in half is measured as far as it goes, and the answer says so.
TEST_F(ToneFiles, AFileCutShortIsNamed) {
  const fs::path cut = folder / "cut.wav";
  fs::copy_file(plain, cut);
  const auto whole = fs::file_size(cut);
  const std::uint64_t claimed = whole - 58;  // the 58-byte header of our float WAV
  // Keeps the header, with its original size claim, and half of the data. The claim and the real
  // size then disagree, which is what the worker has to notice.
  fs::resize_file(cut, 58 + claimed / 2);
  EXPECT_EQ(worker::cut_short(Value::parse(R"({"path":")" + plain.string() + "\"}"), "path"), std::nullopt);
  EXPECT_EQ(worker::cut_short(Value::parse(R"({"path":")" + cut.string() + "\"}"), "path"),
            cut.string() + " is cut short: its data chunk claims " + std::to_string(claimed) + " bytes and holds " +
                std::to_string(claimed / 2) + "; only those were read");
  auto answer = worker::dispatch(json::dump(job(plain, cut)));
  ASSERT_TRUE(answer) << answer.error();
  // Half of the 10 s recording is left, so 5 s were measured.
  EXPECT_EQ(json::find_f64(at(*answer, "render"), "seconds"), 5.0);
  // One warning for two inputs: the whole reference adds none.
  ASSERT_EQ(at(*answer, "warnings").size(), 1u) << json::dump(*answer);
  EXPECT_TRUE(json::as_str(at(*answer, "warnings")[0])->starts_with(cut.string() + " is cut short"));
  answer = worker::dispatch(json::dump(job(plain, plain)));
  ASSERT_TRUE(answer);
  // With nothing to warn about the key is left out altogether, not sent as an empty list.
  EXPECT_EQ(json::find(*answer, "warnings"), nullptr);
}

TEST_F(ToneFiles, WorkerRefusesWhatItCannotRead) {
  // A stretch that starts where the recording has ended would be measured as silence.
  Value late = job(tremolo, plain);
  // The recording lasts exactly 10 s, so this start sits on the boundary: there is no sample at or
  // after it, and it is refused like the one at 12.5 s.
  late["reference_range"] = Value::parse(R"({"from":10})");
  Value far = job(tremolo, plain);
  far["render_range"] = Value::parse(R"({"from":12.5,"to":20})");
  const std::pair<Value, std::string> cases[] = {
      {Value::parse(R"({"job":"tone"})"), "job: 'reference' missing"},
      {job(tremolo, folder / "missing.wav"), (folder / "missing.wav").string() + ": No such file or directory"},
      {late, "reference_range starts at 10 s, at or past the end of the reference (10 s)"},
      {far, "render_range starts at 12.5 s, at or past the end of the render (10 s)"},
  };
  // Each job goes through json::dump because dispatch takes the job as text.
  for (const auto& [line, message] : cases) {
    auto answer = worker::dispatch(json::dump(line));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), message);
  }
}

// Runs the handler with a runner that records jobs and gives canned answers, so no audio is
// rendered or measured. Tests change `config` or `tone_answer` before a call and read `jobs`,
// `timeouts` and `progress` after it.
struct CompareTone : ::testing::Test {
  fs::path root;
  config::Config config;
  // Optional because the library is made in SetUp, once its folder exists; ctx() dereferences this
  // and `area` and so must not run earlier.
  std::optional<library::Library> lib;
  std::optional<scratch::Scratch> area;
  std::vector<Value> jobs;
  std::vector<config::Duration> timeouts;
  // Two entries are there to be passed over: the 31.5 Hz band has a null difference, and the
  // second finding is the number 4, not text. The raw string needs its own delimiter because the
  // text contains a closing parenthesis followed by a quote.
  Value tone_answer = Value::parse(R"j({"comparison":{"level_db":-1.5,"bands":[
      {"hz":31.5,"difference_db":null},{"hz":1000.0,"difference_db":0.0},{"hz":2000.0,"difference_db":-3.2}],
      "feel":{"reference":{"words":["steady: its level hardly beats (0.01)"]},"render":{"words":[]}}},
      "findings":["2 kHz 3.2 dB less than the reference (relative to the whole)", 4],
      "reference":{"seconds":10.0,"sounding_seconds":9.9},"render":{"seconds":2.0,"sounding_seconds":1.5}})j");
  std::vector<std::string> progress;
  fs::path reference;

  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders,
    // and the removal below clears what an earlier process with the same id may have left.
    root = fs::path(VORN_TEST_BINARY_DIR) / ("compare-tone-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "library");
    lib = library::Library::make(root / "library");
    area = scratch::Scratch{root / "scratch"};
    reference = root / "record.wav";
    std::ofstream(reference) << "RIFF";
    // The lambda captures this fixture and is held outside it, so TearDown has to clear it before
    // the fixture goes away.
    render::set_runner([this](const Value& job, config::Duration timeout, const std::atomic<bool>&,
                              const std::function<void(std::string_view)>& tell) -> std::expected<Value, error::ToolError> {
      jobs.push_back(job);
      timeouts.push_back(timeout);
      // A render job must leave a file at the path it names, since the comparison that follows
      // takes that path as its render. Other jobs get `tone_answer`.
      if (json::find_str(job, "job") == "render") {
        tell("rendering");
        std::ofstream(std::string(*json::find_str(job, "wav"))) << "RIFF";
        return Value::parse(
            R"({"report":{"analysis":{"loudness":{"integrated_lufs":-18.25,"true_peak_dbtp":-1.0}}},"comparison":null,"rate":48000,"seconds":2.0})");
      }
      tell("reading the reference");
      return tone_answer;
    });
  }
  void TearDown() override {
    render::set_runner(nullptr);
    fs::remove_all(root);
  }
  tools::Ctx ctx() {
    return tools::Ctx{config, *lib, *area, "2025-11-25", nullptr,
                      [this](std::string_view text) { progress.emplace_back(text); }};
  }
  // `extra` is the inside of a JSON object without its braces, so an empty string means no further
  // arguments. The reference is set after parsing and would replace one given in `extra`.
  tools::Result call(const std::string& extra) {
    Value arguments = Value::parse("{" + extra + "}");
    arguments["reference"] = reference.string();
    return render::compare_tone(ctx(), arguments);
  }
};

TEST_F(CompareTone, TheJobItSendsAndTheText) {
  // A value set just for this test, so that the check on the recorded timeout shows it came from
  // the configuration.
  config.analysis_timeout = {7, 0};
  auto out = call(R"("render":")" + reference.string() + R"(","reference_range":{"from":1.5},"render_range":{"to":2})");
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(keys(jobs[0]), "job reference render reference_range render_range temp limits");
  // The ranges go to the worker as given, with no missing end filled in.
  EXPECT_EQ(json::dump(at(jobs[0], "reference_range")), R"({"from":1.5})");
  EXPECT_EQ(json::dump(at(jobs[0], "render_range")), R"({"to":2})");
  EXPECT_EQ(at(jobs[0], "temp"), (root / "scratch" / "work").string());
  EXPECT_TRUE(fs::is_directory(root / "scratch" / "work"));
  EXPECT_EQ(timeouts[0], config.analysis_timeout);
  // The null 31.5 Hz band and the numeric finding are gone from the text. Zero is written with a
  // sign, as +0.0, and an empty word list leaves nothing between \"render\" and the full stop.
  EXPECT_EQ(out->text,
            "Render minus reference: level -1.5 dB; tone by octave (dB, each against its whole): 1000.0 +0.0, "
            "2000.0 -3.2. Biggest differences: 2 kHz 3.2 dB less than the reference (relative to the whole). "
            "Feel: the reference steady: its level hardly beats (0.01); the render .");
  EXPECT_EQ(keys(out->structured), "reference render rendered seconds comparison");
  EXPECT_TRUE(at(out->structured, "rendered").is_null());
  EXPECT_EQ(json::dump(at(out->structured, "seconds")),
            R"({"reference":{"seconds":10.0,"sounding_seconds":9.9},"render":{"seconds":2.0,"sounding_seconds":1.5}})");

  jobs.clear();
  // An answer without a comparison still has to give a full sentence: the level reads null, the
  // band list is empty, and the empty findings bring the \"No large difference\" wording. The
  // warning goes last.
  tone_answer = Value::parse(R"({"findings":[],"warnings":["/a.wav is cut short: its data chunk claims 8 bytes and holds 4; only those were read"]})");
  out = call(R"("render":")" + reference.string() + R"(")");
  ASSERT_TRUE(out);
  // Without ranges in the call, the job still carries both keys, set to null.
  EXPECT_TRUE(at(jobs[0], "reference_range").is_null());
  EXPECT_TRUE(at(jobs[0], "render_range").is_null());
  EXPECT_EQ(out->text,
            "Render minus reference: level null dB; tone by octave (dB, each against its whole): . No large "
            "difference in brightness, decay, movement, feel, width or noise. Feel: the reference ; the render . "
            "Warning: /a.wav is cut short: its data chunk claims 8 bytes and holds 4; only those were read.");
}

TEST_F(CompareTone, RendersFirstThroughRenderPhrase) {
  auto out = call(R"("instrument":"organ","notes":[{"key":60}],"render_range":{"from":0})");
  ASSERT_TRUE(out) << out.error().message;
  // One call makes two jobs in a fixed order, because the comparison needs the file the render
  // writes.
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(json::find_str(jobs[0], "job"), "render");
  EXPECT_EQ(json::find_str(jobs[1], "job"), "tone");
  const std::string wav(*json::find_str(at(out->structured, "rendered"), "wav"));
  // The path reported to the caller is the one the comparison was given, so the answer names the
  // file that was measured.
  EXPECT_EQ(at(jobs[1], "render"), wav);
  EXPECT_TRUE(out->text.starts_with("Rendered " + (root / "scratch" / "renders" / "organ-").string())) << out->text;
  EXPECT_TRUE(out->text.starts_with("Rendered " + wav + " (-18.25 LUFS). Render minus reference")) << out->text;
  EXPECT_EQ(keys(at(out->structured, "rendered")), "wav seconds integrated_lufs true_peak_dbtp");
  // Progress from both jobs reaches the caller through the same callback, in the order the jobs
  // ran.
  EXPECT_EQ(progress, (std::vector<std::string>{"rendering", "reading the reference"}));
}

// A track of the open song renders live first; only the render arguments go on.
TEST_F(CompareTone, RendersATrackAsItPlaysLive) {
  fs::create_directories(root / "support");
  std::ofstream(root / "support" / "current-loop.json") << R"({"tracks": 1})";
  // Points the song lookup at this test's folder; the former value comes back when the scope ends,
  // so it must stay alive during the call.
  vorn_test::ScopedEnv data("VORN_DESKTOP_DATA_DIR", (root / "support").string());
  auto out = call(R"("track":1,"master":false,"reference_range":{"from":0})");
  ASSERT_TRUE(out) << out.error().message;
  ASSERT_EQ(jobs.size(), 2u);
  // With master false the render job carries a limiter set to null.
  EXPECT_EQ(json::dump(at(at(jobs[0], "post"), "limiter")), "null");
  EXPECT_EQ(keys(at(out->structured, "rendered")), "wav seconds integrated_lufs true_peak_dbtp");
  EXPECT_EQ(json::dump(at(jobs[1], "reference_range")), R"({"from":0})");
}

TEST_F(CompareTone, Refusals) {
  struct Case {
    std::string arguments;
    std::string message;
    std::string path;
  } cases[] = {
      {R"("render":"/x.wav","tail":1)", "give render (a WAV) or an instrument or definition to render, not both",
       "$.render"},
      {"", "give render (a WAV), or instrument or definition (or track) and a phrase to render first", "$.render"},
      {R"("phrase":{"notes":[]})", "give the instrument (or definition, or track) to render", "$.instrument"},
      {R"("track":"Bass","notes":[{"key":60}])", "track_state and master go with track (the track number)", "$.track"},
      {R"("render":"/nonexistent/x.wav")", "/nonexistent/x.wav: No such file or directory", "$.render"},
  };
  for (const Case& c : cases) {
    auto out = call(c.arguments);
    ASSERT_FALSE(out) << c.arguments;
    EXPECT_EQ(out.error().message, c.message) << c.arguments;
    EXPECT_EQ(out.error().path.value_or(""), c.path) << c.arguments;
  }
  // No refused call reached the runner, so the checks come before any rendering or measuring.
  EXPECT_TRUE(jobs.empty());
}

}  // namespace
