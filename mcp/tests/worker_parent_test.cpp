// The parent side against stand-in children: small shell scripts started
// through the executable seam, each playing one way a worker can behave.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/src/worker/worker.h"

namespace vorn_mcp::worker {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One progress text as the caller's callback received it; the time lets a test measure the gap
// between two of them.
struct Heard {
  std::string text;
  double at = 0;  // seconds after the call began
};

// Everything a test can judge about one call: its answer or error, the progress relayed meanwhile,
// and how long it took.
struct Outcome {
  std::expected<Value, error::ToolError> result;
  std::vector<Heard> heard;
  double seconds = 0;
};

class WorkerParent : public ::testing::Test {
 protected:
  void TearDown() override {
    set_executable(std::nullopt);
    std::filesystem::remove_all(folder_);
  }

  // A stand-in child: `body` runs under /bin/sh with the job line on stdin.
  void child(const std::string& body) {
    // The counter gives each script a file of its own, so a test with several children never
    // rewrites an earlier script.
    const auto file = folder_ / ("child" + std::to_string(++scripts_) + ".sh");
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    ::chmod(file.c_str(), 0755);
    set_executable(file);
  }

  Outcome call(const Value& job, config::Duration timeout = {30, 0},
               const std::function<void(std::string_view)>& also = {}) {
    // The result starts as an empty error because it needs some value before run replaces it.
    Outcome outcome{std::unexpected(error::ToolError::make("")), {}, 0};
    const auto start = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    outcome.result = run(job, timeout, cancelled_, [&](std::string_view text) {
      // The text is recorded before `also` runs, so a callback that cancels or throws does not
      // lose it.
      outcome.heard.push_back({std::string(text), since()});
      if (also) also(text);
    });
    outcome.seconds = since();
    return outcome;
  }

  std::string failure(const Outcome& outcome) {
    EXPECT_FALSE(outcome.result.has_value());
    return outcome.result ? "" : outcome.result.error().message;
  }

  std::filesystem::path folder_ = [] {
    const char* tmp = std::getenv("TMPDIR");
    auto f = std::filesystem::path(tmp ? tmp : "/tmp") / ("worker-parent-" + std::to_string(::getpid()));
    std::filesystem::create_directories(f);
    return f;
  }();
  int scripts_ = 0;
  std::atomic<bool> cancelled_{false};
  // The array gives the round-trip test something nested to compare.
  const Value job_ = Value::parse(R"({"job":"render","x":[1,2]})");
};

std::vector<std::string> texts(const Outcome& outcome) {
  std::vector<std::string> out;
  for (const Heard& h : outcome.heard) out.push_back(h.text);
  return out;
}

TEST_F(WorkerParent, AnswersDecideTheOutcome) {
  // An "error" that is not a string does not count, so "ok" decides; an object with neither key
  // succeeds with null. Blank lines around the answer are allowed.
  const std::pair<std::string, Value> successes[] = {
      {R"({"ok":5})", 5},
      {R"({"error":4,"ok":1})", 1},
      {R"({})", nullptr},
      {"\n  {\"ok\":[true]}\n\n", Value::parse("[true]")},
  };
  for (const auto& [answer, expected] : successes) {
    // The script reads the job line first, so the parent's send is complete before the child
    // exits. The answer is passed as an argument to '%s', so printf does not treat it as a format.
    child("read line; printf '%s' '" + answer + "'");
    const Outcome outcome = call(job_);
    ASSERT_TRUE(outcome.result.has_value()) << answer << ": " << outcome.result.error().message;
    EXPECT_EQ(*outcome.result, expected) << answer;
  }
  // The error text from the answer wins over the exit status of 1.
  child(R"(read line; printf '{"error":"the phrase has no notes"}'; exit 1)");
  EXPECT_EQ(failure(call(job_)), "the phrase has no notes");
}

TEST_F(WorkerParent, TheJobArrivesAsOneCompactLine) {
  // `read` stops at the first newline and the line is put back into the answer, so a job spread
  // over several lines would come back as broken JSON.
  child(R"(read line; printf '{"ok":%s}' "$line")");
  const Outcome outcome = call(job_);
  ASSERT_TRUE(outcome.result.has_value());
  EXPECT_EQ(*outcome.result, job_);
}

TEST_F(WorkerParent, NoAnswerNamesTheStatusAndTheTail) {
  // Stray stdout such as 'not json' is left out of the message, while stray stderr lines are
  // joined by newlines at its end. A "progress" that is not a string counts as stray and is not
  // relayed. `ulimit -c 0` keeps the deliberate crash from leaving a core file.
  const std::pair<std::string, std::string> cases[] = {
      {"read line; exit 0", "the worker stopped without an answer (exit status: 0)"},
      {"read line; echo 'not json' ; exit 3", "the worker stopped without an answer (exit status: 3)"},
      {"read line; echo one >&2; echo two >&2; ulimit -c 0; kill -SEGV $$",
       "the worker stopped without an answer (signal: 11 (SIGSEGV)): one\ntwo"},
      {R"(read line; echo '{"progress":5}' >&2; kill -KILL $$)",
       "the worker stopped without an answer (signal: 9 (SIGKILL)): {\"progress\":5}"},
  };
  for (const auto& [body, message] : cases) {
    child(body);
    const Outcome outcome = call(job_);
    EXPECT_EQ(failure(outcome), message) << body;
    EXPECT_TRUE(outcome.heard.empty()) << body;
  }
}

TEST_F(WorkerParent, TheTailKeepsTheLastTwentyStrayLines) {
  child(R"(read line
i=1
while [ $i -le 25 ]; do echo "line $i" >&2; i=$((i+1)); done
echo '{"progress":"rendering"}' >&2
exit 1)");
  std::string expected = "the worker stopped without an answer (exit status: 1): ";
  for (int i = 6; i <= 25; ++i) expected += "line " + std::to_string(i) + (i < 25 ? "\n" : "");
  const Outcome outcome = call(job_);
  EXPECT_EQ(failure(outcome), expected);
  // The progress line is never a stray line; it may go unrelayed, since
  // relaying stops once the child has exited.
  const auto heard = texts(outcome);
  EXPECT_TRUE(heard.empty() || heard == std::vector<std::string>{"rendering"});
}

TEST_F(WorkerParent, SilenceGivesHeartbeatsEveryTwoSeconds) {
  // Five seconds of silence leave room for heartbeats at 2 s and 4 s; a third would come at 6 s.
  child(R"(read line; sleep 5; printf '{"ok":1}')");
  const Outcome silent = call(job_);
  ASSERT_TRUE(silent.result.has_value());
  EXPECT_EQ(texts(silent), (std::vector<std::string>{"working (2 s)", "working (4 s)"}));

  child(R"(read line; echo '{"progress":"rendering"}' >&2; sleep 3; printf '{"ok":1}')");
  const Outcome quiet = call(job_);
  ASSERT_TRUE(quiet.result.has_value());
  // Once a progress line has come, heartbeats repeat its text and count from its arrival, so three
  // seconds of sleep bring one, at 2 s.
  ASSERT_EQ(texts(quiet), (std::vector<std::string>{"rendering", "rendering (2 s)"}));
  EXPECT_GE(quiet.heard[1].at - quiet.heard[0].at, 2.0);
}

TEST_F(WorkerParent, TimeOutStopsAChildThatKeepsReading) {
  // The child reads stdin to its end, which never comes while it runs: the
  // parent keeps the pipe open.
  child(R"(read line; cat >/dev/null; printf '{"ok":"stdin was closed"}')");
  // The duration is seconds and nanoseconds, so this is 1.5 s. Had stdin been closed, `cat` would
  // have ended and the script would have answered instead.
  const Outcome outcome = call(job_, {1, 500'000'000});
  EXPECT_EQ(failure(outcome), "timed out after 1.5 s; the server stopped the work (nothing was written to the library)");
  EXPECT_LT(outcome.seconds, 5.0);
}

// The refusal echoes the time-out as given, never rounded to whole seconds.
TEST(WorkerTimeOut, EchoesTheTimeOutAsGiven) {
  // The nanoseconds become a decimal fraction without trailing zeros: 100,000,000 gives 0.1, while
  // a single nanosecond keeps its leading zeros, 1.000000001.
  const std::pair<config::Duration, std::string> cases[] = {
      {{90, 0}, "90"}, {{0, 100'000'000}, "0.1"}, {{2, 300'000'000}, "2.3"}, {{1, 1}, "1.000000001"},
  };
  for (const auto& [timeout, shown] : cases)
    EXPECT_EQ(timed_out(timeout),
              "timed out after " + shown + " s; the server stopped the work (nothing was written to the library)");
}

TEST_F(WorkerParent, CancelStopsTheChildAndWhatItStarted) {
  // The shell's `sleep` holds the pipes too; the call ends only once it is gone.
  child(R"(read line; echo '{"progress":"rendering"}' >&2; sleep 30; printf '{"ok":1}')");
  // Cancelling from the callback makes sure that the script is already running, and about to
  // sleep, when the flag is set.
  const Outcome outcome = call(job_, {60, 0}, [&](std::string_view text) {
    if (text == "rendering") cancelled_ = true;
  });
  EXPECT_EQ(failure(outcome), "cancelled by the client; the server stopped the work");
  // Far below the 30 s of sleep, so the call cannot have waited for the script to finish by
  // itself.
  EXPECT_LT(outcome.seconds, 5.0);
}

TEST_F(WorkerParent, AnExitSeenWithTheCancelStillAnswers) {
  // stderr stays open (held by `sleep`), so the first pass waits its full
  // 100 ms; by then the child has exited, and the exit check comes first.
  cancelled_ = true;
  child(R"(read line; printf '{"ok":7}'; sleep 1 >/dev/null & exit 0)");
  const Outcome outcome = call(job_);
  ASSERT_TRUE(outcome.result.has_value()) << outcome.result.error().message;
  EXPECT_EQ(*outcome.result, 7);
}

TEST_F(WorkerParent, RunawayOutputIsStopped) {
  // 100,000,000 bytes pass the 64 MiB limit of 67,108,864, and 100,000 bytes without a newline
  // pass the 64 KiB limit of 65,536 for one line. Both limits have to act while the output is
  // still coming in.
  const std::pair<std::string, std::string> cases[] = {
      {"read line; head -c 100000000 /dev/zero", "the worker's answer passed 64 MiB; the server stopped the work"},
      {"read line; head -c 100000 /dev/zero | tr '\\0' a >&2; sleep 30",
       "the worker wrote a progress line longer than 64 KiB; the server stopped the work"},
  };
  for (const auto& [body, message] : cases) {
    child(body);
    const Outcome outcome = call(job_);
    EXPECT_EQ(failure(outcome), message) << body;
    EXPECT_LT(outcome.seconds, 10.0) << body;
  }
}

TEST_F(WorkerParent, StartAndSendFailures) {
  // A failed start must reach the caller with the system's reason, not look like a child that
  // ended without an answer.
  set_executable(folder_ / "missing");
  EXPECT_EQ(failure(call(job_)), "cannot start a worker: No such file or directory");

  // A job line beyond the pipe's buffer, and a child that closes its stdin
  // without reading it.
  child("exec 0<&-; sleep 30");
  Value big = job_;
  // 1 << 20 is 1,048,576 bytes, more than a pipe holds by default on Linux, so the write cannot
  // finish unless somebody reads. The broken pipe has to come back as an error; a SIGPIPE at its
  // default would end the test process.
  big["definition"] = std::string(1 << 20, 'x');
  const Outcome outcome = call(big);
  EXPECT_EQ(failure(outcome), "cannot send the job to the worker: Broken pipe");
  EXPECT_LT(outcome.seconds, 10.0);
}

TEST_F(WorkerParent, AChildStoppedWhileWritingLeavesNoTemporary) {
  const auto renders = folder_ / "renders";
  std::filesystem::create_directories(renders);
  const Value job = {{"job", "render"}, {"wav", (renders / "take.wav").string()}};
  // The quotes close around `$$`, so the shell puts in its own process id and the file gets the
  // name a worker with that id would use. The parent has to remove it, since the child gets no
  // chance to.
  const std::string write = "read line; printf x > '" + renders.string() + "/take.'$$'.tmp'; ";
  // Two ways to die with the file half written: stopped by the parent after a cancel, and killed
  // by its own signal.
  for (const std::string& end : {std::string(R"(echo '{"progress":"rendering"}' >&2; sleep 30)"),
                                 std::string("kill -KILL $$")}) {
    child(write + end);
    const Outcome outcome = call(job, {30, 0}, [&](std::string_view text) {
      if (text == "rendering") cancelled_ = true;
    });
    EXPECT_FALSE(outcome.result.has_value()) << end;
    EXPECT_TRUE(std::filesystem::is_empty(renders)) << end;
    // The flag is shared by both rounds; left set, it would cancel the second child too.
    cancelled_ = false;
  }
}

std::size_t open_descriptors() {
  // Linux lists a process's open descriptors here. The iterator's own descriptor is counted as
  // well, but in both counts, so it does not affect the comparison.
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(WorkerParent, EveryWayOutReapsTheChildAndClosesThePipes) {
  const std::size_t before = open_descriptors();
  Value big = job_;
  big["definition"] = std::string(1 << 20, 'x');
  // In order: a normal answer, a child killed by a signal, too much output, a job that cannot be
  // sent, and a time-out, which is why the calls below allow just one second.
  const std::pair<std::string, Value> ways[] = {
      {R"(read line; printf '{"ok":1}')", job_},
      {"read line; kill -KILL $$", job_},
      {"read line; head -c 100000000 /dev/zero", job_},
      {"exec 0<&-; sleep 30", big},
      {"read line; sleep 30", job_},
  };
  for (const auto& [body, job] : ways) {
    child(body);
    call(job, {1, 0});
  }
  child(R"(read line; echo '{"progress":"rendering"}' >&2; sleep 30)");
  // An exception thrown by the progress callback leaves run in the middle of its work; the child
  // and the pipes must be cleaned up on that path too.
  EXPECT_THROW(call(job_, {30, 0}, [](std::string_view) { throw std::runtime_error("the client went away"); }),
               std::runtime_error);
  EXPECT_EQ(open_descriptors(), before);
  int status = 0;
  // With WNOHANG, 0 would mean a child still running and a positive number one that had ended but
  // was not reaped. -1 with ECHILD means that this process has no children left.
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace vorn_mcp::worker
