// A maker killed at seeded moments while it writes and publishes an
// instrument: afterwards the instruments folder holds no new instrument or a
// whole one the library loads, and a staging folder left by a killed making
// stays hidden: the library never lists it. Each making runs in a child
// spawned afresh from this program (never a fork of a process with threads),
// which tells the parent on a pipe when its writing begins and when the
// instrument is published.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "desktop/src/make/make.h"
#include "desktop/tests/make/make_fixtures.h"

extern char** environ;

namespace make_kill_test {

namespace fs = std::filesystem;
namespace shelf = vorn_native_window::view::library;
using vorn_desktop_protocol::CaptureStep;

constexpr const char* job_variable = "VORN_MAKE_KILL_JOB";  // "recording\nlibrary root"
constexpr int report_fd = 3;

// The child's side: one making over the given root, without a running library.
TEST(MakeKills, DISABLED_OneMaking) {
  const char* job = std::getenv(job_variable);
  ASSERT_NE(job, nullptr);
  const std::string text(job);
  const auto split = text.find('\n');
  ASSERT_NE(split, std::string::npos);
  vorn_desktop::make::Setup setup;
  setup.paths = vorn_native_window::view::library::Folders::under(text.substr(split + 1));
  const auto tell = [](char c) { (void)!::write(report_fd, &c, 1); };
  (void)vorn_desktop::make::make(setup, text.substr(0, split), "Take", [&](CaptureStep step) {
    if (step == CaptureStep::Writing) tell('w');
    if (step == CaptureStep::Loading) tell('p');
  });
  tell('d');
}

struct Child {
  pid_t pid = -1;
  int reports = -1;  // the read end of the child's pipe
};

Child spawn(const fs::path& recording, const fs::path& root) {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=MakeKills.DISABLED_OneMaking";
  std::string also = "--gtest_also_run_disabled_tests";
  std::string job = std::string(job_variable) + "=" + recording.string() + "\n" + root.string();
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(job_variable)) env.push_back(*e);
  env.push_back(job.data());
  env.push_back(nullptr);
  char* argv[] = {self.data(), filter.data(), also.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], report_fd);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Child child;
  EXPECT_EQ(::posix_spawn(&child.pid, self.c_str(), &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ends[1]);
  child.reports = ends[0];
  return child;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitized making takes about ten seconds before it writes, far more on a
// loaded machine: fewer rounds, and a longer wait for each report. The kill
// moments span the same steps.
constexpr int rounds = 20;
constexpr int report_wait_ms = 300'000;
#else
constexpr int rounds = 100;
constexpr int report_wait_ms = 60'000;
#endif

// The child's next report, or 0 when it ended or said nothing in the wait.
char next_report(const Child& child) {
  pollfd p{child.reports, POLLIN, 0};
  if (::poll(&p, 1, report_wait_ms) != 1) return 0;
  char c = 0;
  return ::read(child.reports, &c, 1) == 1 ? c : 0;
}

int reap(Child& child) {
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  ::close(child.reports);
  return status;
}

std::set<std::string> published(const fs::path& instruments) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(instruments))
    if (!e.path().filename().string().starts_with(".")) out.insert(e.path().filename().string());
  return out;
}

std::set<std::string> staging_left(const fs::path& instruments) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(instruments))
    if (e.path().filename().string().starts_with(vorn_desktop::make::staging_prefix))
      out.insert(e.path().filename().string());
  return out;
}

TEST(MakeKills, TheLibraryHoldsNothingNewOrAWholeInstrument) {
  vorn_test::TempFolder work;
  const fs::path recording = work / "take.wav";
  make_test::write_wav(recording, make_test::piano_notes({55, 64}));
  make_test::LiveLibrary live;
  ASSERT_TRUE(live.running);
  const fs::path instruments = live.paths.instruments;

  // One whole making gives the first span from its writing to its publishing.
  Child whole = spawn(recording, live.root.path);
  ASSERT_EQ(next_report(whole), 'w');
  const auto writing = std::chrono::steady_clock::now();
  ASSERT_EQ(next_report(whole), 'p');
  auto span = std::chrono::steady_clock::now() - writing;
  ASSERT_EQ(next_report(whole), 'd');
  ASSERT_TRUE(WIFEXITED(reap(whole)));
  ASSERT_EQ(published(instruments).size(), 1u);
  ASSERT_TRUE(staging_left(instruments).empty());

  // The first round kills as its staging folder appears and the second as it
  // publishes, so both sides of the move are met whatever the machine's load.
  // The rest kill at seeded moments over one and a half times the latest
  // span seen: on a loaded machine one making can take ten times another, and
  // a window fixed by the first then puts every kill on one side.
  std::mt19937 seeded(100);
  int kept_out = 0;
  int whole_in = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const auto before = published(instruments);
    const auto staged_before = staging_left(instruments).size();
    Child child = spawn(recording, live.root.path);
    ASSERT_EQ(next_report(child), 'w') << "the making never began to write";
    const auto began = std::chrono::steady_clock::now();
    const auto window = std::chrono::duration_cast<std::chrono::microseconds>(span).count() * 3 / 2 + 1000;
    const auto deadline = began + std::chrono::microseconds(round < 2 ? report_wait_ms * 1000LL
                                                                      : static_cast<long long>(seeded() % window));
    for (;;) {
      if (round == 0 && staging_left(instruments).size() > staged_before) break;
      pollfd p{child.reports, POLLIN, 0};
      if (::poll(&p, 1, 0) == 1) {
        char c = 0;
        if (::read(child.reports, &c, 1) != 1) break;  // it ended
        if (c == 'p') {
          span = std::chrono::steady_clock::now() - began;
          break;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      ::usleep(100);
    }
    ::kill(child.pid, SIGKILL);
    reap(child);
    const auto after = published(instruments);
    ASSERT_GE(after.size(), before.size());
    ASSERT_LE(after.size(), before.size() + 1) << "one making published two folders";
    for (const auto& id : before) ASSERT_TRUE(after.contains(id)) << id << " went";
    if (after.size() == before.size()) {
      ++kept_out;
      continue;
    }
    ++whole_in;
    for (const auto& id : after) {
      if (before.contains(id)) continue;
      // Published means written whole: the definition reads as a document.
      const auto definition = vorn_base::json::parse(vorn_test::read_file(instruments / id / "definition.json"));
      ASSERT_TRUE(definition) << id;
      EXPECT_EQ((*definition)["id"], id);
    }
  }
  // Kills landed on both sides of the move, and one at least left a staging folder.
  EXPECT_GT(kept_out, 0);
  EXPECT_GT(whole_in, 0);
  const auto dead = staging_left(instruments);
  EXPECT_FALSE(dead.empty()) << "no kill landed inside the writing";

  // The running library loads every published folder and lists no staging one.
  const auto ids = published(instruments);
  const auto settled = [&] {
    const shelf::State state = live.catalog().snapshot();
    for (const auto& id : ids) {
      const shelf::Entry* entry = state.entry(id);
      if (entry == nullptr || entry->status == shelf::Status::Loading) return false;
    }
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    live.tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const shelf::State state = live.catalog().snapshot();
  for (const auto& id : ids) {
    const shelf::Entry* entry = state.entry(id);
    ASSERT_NE(entry, nullptr) << id << " is not listed";
    EXPECT_EQ(entry->status, shelf::Status::Ready) << id;
    EXPECT_TRUE(entry->errors.empty()) << id << ": " << entry->errors.front().message;
  }
  for (const auto& name : dead) EXPECT_EQ(state.entry(name), nullptr) << name << " is listed";
}

}  // namespace make_kill_test
