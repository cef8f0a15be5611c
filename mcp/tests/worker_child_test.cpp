// The child side: the dispatcher's refusals in process, and the built
// program's `--worker` run through the parent, its exit code reported by a
// small wrapper as a progress line.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/src/worker/worker.h"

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
       "job: render jobs against a reference are not served by this worker yet"},
      {R"({"job":"render","json":"{}","phrase":{"notes":[{"key":60,"velocity":0.8,"start":0,"duration":0.5}]},"samples":"/s","wav":"/x.wav","post":{}})",
       "job: render jobs through a post chain are not served by this worker yet"},
      {R"({"job":"tone"})", "job: tone jobs are not served by this worker yet"},
      {R"({"job":"drum_reference"})", "job: drum_reference jobs are not served by this worker yet"},
  };
  for (const auto& [line, message] : cases) {
    auto answer = dispatch(line);
    ASSERT_FALSE(answer.has_value()) << line;
    EXPECT_EQ(answer.error(), message) << line;
  }
  const auto invalid = dispatch("{\"job\":");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_TRUE(invalid.error().starts_with("job: not valid JSON: ")) << invalid.error();
}

TEST(WorkerDispatch, ABuiltinWinsOverJson) {
  // The broken text would fail the phrase's turn only after the definition.
  auto answer = dispatch(R"({"job":"render","builtin":"no such instrument","json":"{}"})");
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error(), "job: no definition");
  EXPECT_NE(answer.error().find("no such instrument"), std::string::npos) << answer.error();
}

class WorkerProgram : public ::testing::Test {
 protected:
  void TearDown() override {
    set_executable(std::nullopt);
    std::filesystem::remove_all(folder_);
  }

  // Runs the built program as the child; `redirect` is put after it (stdin
  // from elsewhere) and its exit code arrives as the last progress text.
  std::expected<Value, error::ToolError> through(const Value& job, const std::string& redirect = "") {
    const auto file = folder_ / "wrapper.sh";
    std::ofstream(file) << "#!/bin/sh\n'" << VORN_MCP_EXE << "' --worker " << redirect
                        << "\necho \"{\\\"progress\\\":\\\"exit $?\\\"}\" >&2\n";
    ::chmod(file.c_str(), 0755);
    set_executable(file);
    heard_.clear();
    return run(job, {60, 0}, cancelled_, [&](std::string_view text) { heard_.emplace_back(text); });
  }

  std::filesystem::path folder_ = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto f = std::filesystem::path(tmp ? tmp : "/tmp") / ("worker-child-" + std::to_string(::getpid()));
    std::filesystem::create_directories(f);
    return f;
  }();
  std::atomic<bool> cancelled_{false};
  std::vector<std::string> heard_;
};

TEST_F(WorkerProgram, AnAnsweredFailureExitsZero) {
  auto answer = through(Value::parse(R"({"job":"sing"})"));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, R"(job: unknown kind Some("sing"))");
  EXPECT_EQ(heard_, std::vector<std::string>{"exit 0"});
}

TEST_F(WorkerProgram, AnUnreadableJobLineExitsTwo) {
  auto answer = through(Value::parse(R"({"job":"sing"})"), "< /");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "the worker stopped without an answer (exit status: 0)");
  EXPECT_EQ(heard_, std::vector<std::string>{"exit 2"});
}

}  // namespace
}  // namespace vorn_mcp::worker
