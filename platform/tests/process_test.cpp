/*
 * Runs real programs through run and start and checks what comes back: output, exit status, error
 * text and which processes are left alive. Most tests build a Command, often a shell script from
 * sh, run it under a deadline and compare the result. Tests about leftover processes have the
 * script report its pids, then ask /proc through alive whether they are gone. The last test swaps
 * in a fake runner, which is shared by the whole process and so must be removed again before real
 * runs work.
 */
#include "platform/src/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test-support/src/temp_folder.h"

namespace vorn_platform::process {
namespace {

using namespace std::chrono_literals;

// Wraps a script for tests that need shell features. The shell is named explicitly, because run
// itself hands arguments over as plain words.
Command sh(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// Whether a process still runs (a zombie waiting for init counts as gone).
bool alive(pid_t pid) {
  // A killed process may take a moment to vanish, so this polls up to 200 times at 10 ms, about
  // two seconds. A true answer therefore costs the full wait.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself hold spaces or a closing one, so the
    // last one is searched for. The state letter is two places on: in "12 (sleep) Z" the
    // parenthesis is at 9 and the Z at 11.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Process, ArgumentsAreWordsNeverShellText) {
  Command c;
  c.program = "/usr/bin/printf";
  // printf repeats its format for each argument, so every word ends in a bar. The empty argument
  // shows as two bars in a row, and the star and the command substitution must come out
  // unexpanded.
  c.args = {"%s|", "a b", "$(touch /tmp/vorn-never)", "it's", "", "*"};
  auto ran = run(c, 10s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->ok);
  EXPECT_EQ(ran->out, "a b|$(touch /tmp/vorn-never)|it's||*|");
  EXPECT_FALSE(std::filesystem::exists("/tmp/vorn-never"));
}

TEST(Process, EnvironmentFolderInputAndStreams) {
  vorn_test::TempFolder dir;
  ::setenv("VORN_PROCESS_TEST_GONE", "x", 1);
  // The form with a dash prints "unset" only when the variable is absent, not when it is empty, so
  // it proves a real removal. cat copies its input, and since nothing follows the folder in the
  // expected output, the input must be empty and already ended.
  Command c = sh("printf '%s,%s,%s' \"$VORN_PROCESS_TEST_SET\" \"${VORN_PROCESS_TEST_GONE-unset}\" \"$(pwd)\"; "
                 "cat; echo oops >&2; exit 3");
  c.env = {{"VORN_PROCESS_TEST_SET", "a b"}, {"VORN_PROCESS_TEST_GONE", std::nullopt}};
  c.folder = dir.path;
  auto ran = run(c, 10s);
  ::unsetenv("VORN_PROCESS_TEST_GONE");
  ASSERT_TRUE(ran) << ran.error();
  // The shell may print the folder with links resolved, so the expected path is made canonical
  // too.
  EXPECT_EQ(ran->out, "a b,unset," + std::filesystem::canonical(dir.path).string());
  EXPECT_EQ(ran->err, "oops\n");
  EXPECT_FALSE(ran->ok);
  EXPECT_EQ(ran->status, 3);
}

TEST(Process, DiscardedStreamsAndSignals) {
  // The shell kills itself with a signal, so there is no exit code to report and status is -1.
  Command c = sh("echo out; echo err >&2; kill -TERM $$");
  c.out = Stream::discard;
  c.err = Stream::discard;
  auto ran = run(c, 10s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_EQ(ran->out, "");
  EXPECT_EQ(ran->err, "");
  EXPECT_FALSE(ran->ok);
  EXPECT_EQ(ran->status, -1);
}

TEST(Process, StartFailuresAreTheSystemsText) {
  Command missing;
  missing.program = "/nonexistent/vorn-tool";
  auto ran = run(missing, 1s);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "No such file or directory (os error 2)");

  Command relative;
  // A shell exists at /bin/sh, yet the bare name must fail: the program has to be given as a path.
  relative.program = "sh";
  EXPECT_FALSE(run(relative, 1s));
}

// The pid a forked caller's child wrote into `file`, once it is there.
pid_t pid_in(const std::filesystem::path& file) {
  // Waits up to 3000 times 10 ms, about 30 seconds. A file that exists but is still empty fails
  // the read and is tried again; 0 means the pid never came.
  for (int i = 0; i < 3000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// A killed app must leave no helper of a run working on in its folders (an
// update's unzip), while a started program (the relaunched app) outlives its
// starter by design.
TEST(Process, ARunsChildEndsWithItsKilledCallerAndAStartedOneLivesOn) {
  vorn_test::TempFolder dir;
  for (const bool started : {false, true}) {
    SCOPED_TRACE(started ? "start" : "run");
    const auto file = dir / (started ? "started" : "ran");
    // exec replaces the shell with sleep under the same pid, so the number written to the file is
    // that of the process to be watched.
    Command c = sh("echo $$ > '" + file.string() + "'; exec sleep 30");
    const pid_t caller = ::fork();
    ASSERT_GE(caller, 0);
    if (caller == 0) {
      // The forked copy leaves through _exit, so it never goes on to run the remaining tests or
      // the destructor that would clean up the shared temp folder.
      if (started) ::_exit(start(c) ? 0 : 1);
      (void)run(c, 60s);
      ::_exit(0);
    }
    // The pid has to be read before the caller is killed; otherwise the kill could land before the
    // child was ever started.
    const pid_t child = pid_in(file);
    ASSERT_GT(child, 0);
    // The caller of run is still blocked in it and must be killed, while the caller of start exits
    // by itself.
    if (!started) ::kill(caller, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(caller, &status, 0), caller);
    EXPECT_EQ(alive(child), started);
    ::kill(child, SIGKILL);
  }
}

TEST(Process, OutputIsBoundedAndDrained) {
  // Both amounts are far more than a pipe holds. If run stopped reading at the limit, head would
  // block until the deadline, so a normal exit shows the rest was read and thrown away. The limit
  // applies to each stream separately.
  Command c = sh("head -c 5000000 /dev/zero; head -c 300000 /dev/zero >&2");
  c.max_output = 1000;
  auto ran = run(c, 20s);
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->ok);
  EXPECT_EQ(ran->out.size(), 1000u);
  EXPECT_EQ(ran->err.size(), 1000u);
}

TEST(Process, AHangIsKilledWithItsGroupAtTheDeadline) {
  vorn_test::TempFolder dir;
  const auto pids = dir / "pids";
  // Writes two pids, first the background sleep and then the shell itself, so the test can see
  // that the whole group died and not just the direct child.
  Command c = sh("sleep 30 & echo $! > '" + pids.string() + "'; echo $$ >> '" + pids.string() + "'; sleep 30");
  const auto began = std::chrono::steady_clock::now();
  auto ran = run(c, 300ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), timed_out_text);
  EXPECT_LT(took, 5s);
  std::ifstream in(pids);
  pid_t pid = 0;
  int seen = 0;
  while (in >> pid) {
    ++seen;
    EXPECT_FALSE(alive(pid)) << pid;
  }
  // Without this count an empty pid file would skip the loop and let the test pass.
  EXPECT_EQ(seen, 2);
}

TEST(Process, AGrandchildHoldingTheOutputEndsAtTheSameDeadline) {
  // The child exits at once; what it left behind keeps the pipe open.
  Command c = sh("sleep 30 & echo $!");
  const auto began = std::chrono::steady_clock::now();
  auto ran = run(c, 400ms);
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->ok);
  // The shell is gone almost at once, so a run this long shows that it waited on the pipe. The
  // bound sits 50 ms under the deadline to leave some slack.
  EXPECT_GE(took, 350ms);
  EXPECT_LT(took, 5s);
  const pid_t grandchild = std::stoi(ran->out);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Process, ConcurrentRunsKeepTheirOwnOutput) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and no lock is needed. A
  // failed run leaves its element empty, which the comparison below catches.
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &outs] {
      Command c;
      c.program = "/bin/echo";
      c.args = {std::to_string(i)};
      auto ran = run(c, 10s);
      if (ran) outs[static_cast<std::size_t>(i)] = ran->out;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outs[static_cast<std::size_t>(i)], std::to_string(i) + "\n");
}

TEST(Process, TheFakeTakesEveryCommandWhileSet) {
  std::vector<std::string> seen;
  set_runner([&](const Command& c, std::chrono::milliseconds) -> vorn_base::Result<Finished> {
    seen.push_back(c.program.string());
    return Finished{"faked", "", true, 0};
  });
  Command c;
  c.program = "/bin/false";
  auto ran = run(c, 1s);
  // The fake captures seen by reference and must be removed before the test returns.
  set_runner(nullptr);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->out, "faked");
  EXPECT_EQ(seen, std::vector<std::string>{"/bin/false"});
  // The same command now really runs, and /bin/false exits with a failure, so the fake is out of
  // the way.
  EXPECT_FALSE(run(c, 1s)->ok);
}

}  // namespace
}  // namespace vorn_platform::process
