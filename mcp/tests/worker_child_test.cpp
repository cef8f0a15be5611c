// The child side: the dispatcher's refusals in process, and the built
// program's `--worker` run through the parent, its exit code reported by a
// small wrapper as a progress line.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "instrument-lab/src/audio_file.h"
#include "mcp/src/worker/worker.h"
#include "mcp/tests/definitions.h"

namespace vorn_mcp::worker {
namespace {

TEST(WorkerDispatch, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"job":"sing"})", R"(job: unknown kind Some("sing"))"},
      {R"({})", "job: unknown kind None"},
      {R"({"job":4})", "job: unknown kind None"},
      {R"([1])", "job: unknown kind None"},
      {R"({"job":"Render"})", R"(job: unknown kind Some("Render"))"},
      {R"({"job":"a\"b\\c\nd\u0001é"})", R"(job: unknown kind Some("a\"b\\c\nd\u{1}é"))"},
      {R"({"job":"render"})", "job: no definition"},
      {R"({"job":"render","phrase":[]})", "job: no definition"},
      {R"({"job":"render","json":"{}","samples":"/s","wav":"/x.wav"})", "phrase: the phrase must be a JSON object"},
      {R"({"job":"render","json":"{}","phrase":{"notes":[{"key":60,"velocity":0.8,"start":0,"duration":0.5}]},"wav":"/x.wav"})", "job: 'samples' missing"},
      {R"({"job":"render","json":"{}","phrase":{"notes":[{"key":60,"velocity":0.8,"start":0,"duration":0.5}]},"samples":"/s"})", "job: 'wav' missing"},
      {R"({"job":"render","json":"{}","phrase":{"notes":[{"key":60,"velocity":0.8,"start":0,"duration":0.5}]},"samples":"/s","wav":"/x.wav","reference":"/r.wav","post":{}})",
       "/r.wav: No such file or directory"},
      {R"({"job":"tone"})", "job: 'reference' missing"},
      {R"({"job":"drum_reference"})", "job: 'path' missing"},
      {R"({"job":"analyze"})", "job: 'path' missing"},
  };
  for (const auto& [line, message] : cases) {
    auto answer = dispatch(line);
    ASSERT_FALSE(answer.has_value()) << line;
    EXPECT_EQ(answer.error(), message) << line;
  }
  // The parser's own wording follows the prefix, so only the prefix is compared.
  const auto invalid = dispatch("{\"job\":");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("job: not valid JSON: ")) << invalid.error();
}

// The WAV is written beside the analysis; its failure is still the answer.
TEST(WorkerDispatch, AWavThatCannotBeWrittenIsTheRendersFailure) {
  // The parent folder does not exist, so opening the file fails with "No such file or directory"
  // although the render itself can succeed.
  const auto nowhere = std::filesystem::path("/nonexistent-vorn-folder") / "render.wav";
  const Value job = {{"job", "render"},
                     {"builtin", "glass"},
                     {"phrase", Value::parse(R"({"notes":[{"key":60,"velocity":0.8,"start":0,"duration":0.2}],"tail":0.1})")},
                     {"samples", "/s"},
                     {"wav", nowhere.string()}};
  auto answer = dispatch(vorn_base::json::dump(job));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), nowhere.string() + ": No such file or directory");
}

// A post chain runs on the render; the WAV and the measures are of what it made.
TEST(WorkerDispatch, ARenderThroughAPostChain) {
  const std::filesystem::path folder = std::filesystem::path(VORN_TEST_BINARY_DIR) /
                                       ("post-job-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  // Root mean square, summed in double so that many small float squares do not lose precision; an
  // empty channel gives 0 instead of a division by zero.
  const auto rms = [](const std::vector<float>& x) {
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
  };
  // Sends one render through dispatch and reads its WAV back. On failure it records the error and
  // returns empty values, so the caller goes on without dereferencing a missing result.
  const auto render = [&](std::string_view name, const std::optional<Value>& post) {
    Value job = {{"job", "render"},
                 {"builtin", "glass"},
                 {"phrase", Value::parse(R"({"notes":[{"key":60,"velocity":0.8,"start":0,"duration":0.3}],"tail":0.2})")},
                 {"samples", "/s"},
                 {"wav", (folder / name).string()}};
    // Without a chain the key is left out altogether, which makes the dry render the baseline for
    // the other two.
    if (post) job["post"] = *post;
    auto answer = dispatch(vorn_base::json::dump(job));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    auto audio = vorn_instrument_lab::audio_file::read(folder / name);
    EXPECT_TRUE(audio);
    return std::pair{answer ? *answer : Value(), audio ? *audio : vorn_audio_assets::wav::Audio{}};
  };
  // Walks report, analysis, loudness and integrated_lufs, giving 0.0 if a step is missing. If it
  // were missing from both reports the difference would be 0, which still fails the -12 check
  // below.
  const auto lufs = [](const Value& answer) {
    const Value* report = vorn_base::json::find(answer, "report");
    const Value* analysis = report ? vorn_base::json::find(*report, "analysis") : nullptr;
    const Value* loudness = analysis ? vorn_base::json::find(*analysis, "loudness") : nullptr;
    return loudness ? vorn_base::json::find_f64(*loudness, "integrated_lufs").value_or(0.0) : 0.0;
  };
  const auto [dry, dry_audio] = render("dry.wav", std::nullopt);
  const auto [quiet, quiet_audio] = render("quiet.wav", Value::parse(R"({"track": {"level": -12}})"));
  const auto [silent, silent_audio] = render("silent.wav", Value::parse(R"({"track": {"level": -60}})"));
  // The chain must not change the length: rms divides by the sample count, so unequal lengths
  // would skew the ratio.
  ASSERT_EQ(quiet_audio.left.size(), dry_audio.left.size());
  // A level of -12 dB scales the amplitude by about 0.251, and 20 x log10(0.251) is about -12.
  EXPECT_NEAR(20.0 * std::log10(rms(quiet_audio.left) / rms(dry_audio.left)), -12.0, 0.05);
  // A level of -60 must give exact zeros, not a signal merely scaled by 0.001.
  EXPECT_EQ(rms(silent_audio.left), 0.0);
  // Loudness is logarithmic, so the same gain shifts the reported figure by the same 12. This
  // shows that the analysis measured the processed sound, not the dry one.
  EXPECT_NEAR(lufs(quiet) - lufs(dry), -12.0, 0.1);
  std::filesystem::remove_all(folder);
}

class WorkerProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    // The executable is set for the whole process; left in place, it would point later tests at a
    // wrapper that is about to be deleted.
    set_executable(std::nullopt);
    // The wrapper and its exit file live inside the folder: nothing outlives the test.
    std::filesystem::remove_all(folder_);
  }

  // Runs the built program as the child; `redirect` is put after it (stdin
  // from elsewhere) and its exit code is written to a file, read by
  // `exit_code` (a progress line after the answer could be missed: the parent
  // stops relaying once the child has exited).
  std::expected<Value, error::ToolError> through(const Value& job, const std::string& redirect = "",
                                                 const std::string& feed = "") {
    const auto file = folder_ / "wrapper.sh";
    // `feed` comes before the worker in a pipeline, and `$?` is then the status of the pipeline's
    // last command, the worker. The wrapper's own last command is `echo`, so the wrapper exits 0
    // whatever the worker did. That is why the parent's messages in the tests below say "exit
    // status: 0" while the exit file holds 2 or 3.
    std::ofstream(file) << "#!/bin/sh\n" << feed << "'" << VORN_MCP_EXE << "' --worker " << redirect
                        << "\necho $? > '" << exit_file().string() << "'\n";
    ::chmod(file.c_str(), 0755);
    set_executable(file);
    heard_.clear();
    // A code left by an earlier run in the same test must not pass for this one's.
    std::filesystem::remove(exit_file());
    return run(job, {60, 0}, cancelled_, [&](std::string_view text) { heard_.emplace_back(text); });
  }

  // TMPDIR is used when set, otherwise /tmp. The process id keeps test processes that run side by
  // side out of each other's folder.
  std::filesystem::path folder_ = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto f = std::filesystem::path(tmp ? tmp : "/tmp") / ("worker-child-" + std::to_string(::getpid()));
    std::filesystem::create_directories(f);
    return f;
  }();
  std::filesystem::path exit_file() const { return folder_ / "exit"; }
  // A missing or empty exit file gives an empty string, which matches no expected code.
  std::string exit_code() const {
    std::string code;
    std::ifstream(exit_file()) >> code;
    return code;
  }

  // What the child itself reported: a slow start on a loaded machine also
  // brings the parent's own heartbeats.
  std::vector<std::string> reported() const {
    // Filters on the heartbeat text used before a first progress line. Heartbeats that come after
    // one repeat its text, as in "rendering (2 s)", and stay in the list.
    std::vector<std::string> lines;
    for (const auto& line : heard_)
      if (!line.starts_with("working (")) lines.push_back(line);
    return lines;
  }

  std::atomic<bool> cancelled_{false};
  std::vector<std::string> heard_;
};

// A refused job is still an answered job: the error travels in the answer, and the exit code stays
// 0.
TEST_F(WorkerProgram, AnAnsweredFailureExitsZero) {
  auto answer = through(Value::parse(R"({"job":"sing"})"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, R"(job: unknown kind Some("sing"))");
  EXPECT_TRUE(reported().empty());
  EXPECT_EQ(exit_code(), "0");
}

using vorn_mcp::test::sine;

// The error_code overload does not throw: a missing file gives the largest uintmax_t, so the size
// comparison fails with a readable message.
std::uintmax_t size_of(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::file_size(file, ec);
}

TEST_F(WorkerProgram, RendersAPhraseIntoItsWav) {
  // A note of 0.5 s and a tail of 0.5 s make exactly one second, the length the size checks below
  // rely on.
  const Value phrase = Value::parse(R"({"notes":[{"key":60,"velocity":0.8,"start":0,"duration":0.5}],"tail":0.5})");
  struct Case {
    Value job;
    // Whether the report should say that a built-in was used; it also picks the WAV's name, so the
    // two cases do not overwrite each other.
    bool builtin;
  };
  const Case cases[] = {
      {{{"job", "render"}, {"json", sine}, {"phrase", phrase}}, false},
      // A built-in wins over a text, even one that is not a definition.
      {{{"job", "render"}, {"builtin", "glass"}, {"json", "not a definition"}, {"phrase", phrase}}, true},
  };
  for (const Case& c : cases) {
    const auto wav = folder_ / (c.builtin ? "glass.wav" : "sine.wav");
    Value job = c.job;
    // This folder is never created: the key is required, but neither definition needs a sample
    // from it.
    job["samples"] = (folder_ / "no-samples").string();
    job["wav"] = wav.string();
    job["post"] = Value::array();  // not an object: ignored
    auto answer = through(job);
    ASSERT_TRUE(answer.has_value()) << answer.error().message;
    // Heartbeats come between on a slow (sanitized) build.
    const auto heard = reported();
    // Stops here if nothing was heard, since front() on an empty vector is undefined.
    ASSERT_GE(heard.size(), 1u);
    EXPECT_EQ(heard.front(), "rendering");
    EXPECT_EQ(exit_code(), "0");
    for (std::size_t i = 1; i < heard.size(); ++i) EXPECT_TRUE(heard[i].starts_with("rendering (")) << heard[i];

    std::vector<std::string> keys;
    for (const auto& [key, value] : answer->items()) keys.push_back(key);
    // The answer's keys are compared in order, so a key added, dropped or moved shows up here.
    EXPECT_EQ(keys, (std::vector<std::string>{"report", "comparison", "wav", "wav_bytes", "rate", "seconds"}));
    EXPECT_EQ((*answer)["report"]["definition"]["builtin"], c.builtin);
    // The job names no reference, so there is nothing to compare with; the key is present but
    // null.
    EXPECT_TRUE((*answer)["comparison"].is_null());
    EXPECT_EQ((*answer)["wav"], wav.string());
    EXPECT_EQ((*answer)["rate"], 48000);
    EXPECT_EQ((*answer)["seconds"], 1.0);
    // 58 bytes of header, then 8 bytes a frame for two channels of 4-byte samples: 58 + 8 x 48000
    // = 384058 for one second.
    EXPECT_EQ((*answer)["wav_bytes"], 58 + 8 * 48000);
    EXPECT_EQ(size_of(wav), 58u + 8 * 48000);
    auto audio = vorn_instrument_lab::audio_file::read(wav);
    ASSERT_TRUE(audio.has_value()) << audio.error().message;
    // A file of the right size could still be silent; a peak above 0.001 shows that the note
    // sounded.
    EXPECT_GT(*std::max_element(audio->left.begin(), audio->left.end()), 1e-3f);
  }
  // No temporary is left beside the two renders.
  for (const auto& entry : std::filesystem::directory_iterator(folder_))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(WorkerProgram, StdinEndingWhileTheJobRunsExitsThree) {
  // 59 s and a tail of 1 s at 192000 Hz come to 11,520,000 frames, enough work for stdin to end
  // while the render is still running.
  const Value job = {{"job", "render"},
                     {"json", sine},
                     {"phrase", Value::parse(R"({"notes":[{"key":60,"velocity":0.8,"start":0,"duration":59}],
                                                  "tail":1,"rate":192000})")},
                     {"samples", "/nonexistent"},
                     {"wav", (folder_ / "long.wav").string()}};
  // `head` passes the job line on and ends, closing the worker's stdin.
  auto answer = through(job, "", "head -n 1 | ");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "the worker stopped without an answer (exit status: 0)");
  // Code 3 marks a worker that stopped because its stdin ended. It must leave no WAV at the target
  // path either.
  EXPECT_EQ(exit_code(), "3");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "long.wav"));
}

TEST_F(WorkerProgram, AnUnreadableJobLineExitsTwo) {
  // The shell can open the directory `/` for reading, but reading from it fails, so the worker
  // gets a read error instead of a job line. Code 2 tells this apart from the ended stdin above.
  auto answer = through(Value::parse(R"({"job":"sing"})"), "< /");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "the worker stopped without an answer (exit status: 0)");
  EXPECT_TRUE(reported().empty());
  EXPECT_EQ(exit_code(), "2");
}

}  // namespace
}  // namespace vorn_mcp::worker
