/*
 * Runs the file-writing functions against real temporary folders and checks what is left on disk
 * afterwards: contents, permission bits, and the exact list of names, so that a stray temporary
 * shows up. The plain cases come first, then an outside watcher process that records the directory
 * events of one write. The last tests cover the read-modify-write function, first call by call and
 * then with two processes racing on one counter. Threads, a forked child and the process-wide
 * umask are all involved, so order matters within each test.
 */
#include "instrument/src/library/write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "instrument/src/library/walk.h"
#include "instrument/tests/library/support.h"

namespace vorn_instrument::library {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Directory iteration has no defined order, so the names are sorted before they are compared with
// a literal list. Dot files are included, which is what lets a leftover hidden temporary fail a
// comparison.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Unique, CountsUpWithTheProcessId) {
  const std::string pid = std::to_string(::getpid());
  const std::string first = unique();
  ASSERT_TRUE(first.starts_with(pid + "-"));
  // The number starts one character past the process id, after the dash. With process id 812 and
  // the text 812-5, the offset is 4 and n is 5, so the next call must give 812-6.
  const std::uint64_t n = std::stoull(first.substr(pid.size() + 1));
  EXPECT_EQ(unique(), pid + "-" + std::to_string(n + 1));

  // Each thread appends to its own vector, so the counter inside unique() is the one thing the
  // threads contend for.
  std::vector<std::string> seen[4];
  std::vector<std::thread> threads;
  for (auto& list : seen) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 1000; ++i) list.push_back(unique());
    });
  }
  for (auto& t : threads) t.join();
  // A set merges equal strings, so 4 threads times 1000 calls gives 4000 entries only if no value
  // was handed out twice.
  std::set<std::string> all;
  for (const auto& list : seen) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), 4000u);
}

TEST(WriteAtomic, ReplacesTheFileAndLeavesNoTemporary) {
  test::TempFolder t;
  const fs::path target = t / "x/definition.json";
  fs::create_directory(t / "x");
  // The umask belongs to the whole process, so the old one is kept and put back. Mask 022 takes
  // the write bits of group and others from 0666, which leaves 0644; the mask of 0 set next leaves
  // 0666 whole.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(write_atomic(target, "old").has_value());
  ::umask(0);
  ASSERT_TRUE(write_atomic(t / "x/open.json", "{}").has_value());
  ::umask(old_mask);
  // This overwrite runs under the restored mask, and the 0644 check on the target comes after it.
  ASSERT_TRUE(write_atomic(target, "new").has_value());
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(names(t / "x"), (std::vector<std::string>{"definition.json", "open.json"}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((t / "x/open.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // Failures: the rename onto a folder, a missing folder. The old file stays
  // and no temporary is left.
  fs::create_directory(t / "x/zones");
  test::write_file(t / "x/zones/c4.wav", "");
  auto onto_folder = write_atomic(t / "x/zones", "bytes");
  ASSERT_FALSE(onto_folder.has_value());
  // Any nonzero error number will do here, while the missing folder below is pinned to ENOENT.
  EXPECT_NE(onto_folder.error().error, 0);
  auto missing = write_atomic(t / "none/definition.json", "bytes");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().error, ENOENT);
  EXPECT_EQ(names(t / "x"), (std::vector<std::string>{"definition.json", "open.json", "zones"}));
  // The failed write must neither create the missing folder nor drop a temporary beside it.
  EXPECT_EQ(names(t.path), (std::vector<std::string>{"x"}));

  // Three paths with no usable last part: an empty one after the slash, the parent link, and a
  // lone byte that is not valid UTF-8.
  for (const fs::path& nameless : {t / "x/", t / "x/..", t / "x/\xff"}) {
    auto got = write_atomic(nameless, "bytes");
    ASSERT_FALSE(got.has_value()) << nameless;
    EXPECT_EQ(got.error().message, "a file name is needed");
  }
  EXPECT_EQ(names(t / "x"), (std::vector<std::string>{"definition.json", "open.json", "zones"}));
}

// inotifywait watching the folder during one write: every event names the
// temporary file, except the one MOVED_TO of the target.
TEST(WriteAtomic, AWatcherSeesOnlyTheTemporaryAndOneMove) {
  if (std::system("command -v inotifywait > /dev/null 2>&1") != 0) GTEST_SKIP() << "inotifywait is not installed";
  test::TempFolder t;
  const fs::path folder = t / "piano";
  fs::create_directory(folder);
  test::write_file(folder / "definition.json", "old");
  const fs::path events = t / "events.txt";
  const fs::path log = t / "watch.log";
  // The watcher runs in the background, and the shell prints its process id, the only text to
  // reach the pipe. Both of its own outputs go to files outside the watched folder, so recording
  // an event does not cause another one.
  const std::string command = "inotifywait -m --format '%e %f' " + test::quoted(folder) + " > " + test::quoted(events) +
                              " 2> " + test::quoted(log) + " & echo $!";
  std::FILE* started = ::popen(command.c_str(), "r");
  ASSERT_NE(started, nullptr);
  int pid = 0;
  ASSERT_EQ(std::fscanf(started, "%d", &pid), 1);
  ::pclose(started);
  const auto ready = [&] { return test::read_file(log).find("Watches established") != std::string::npos; };
  // Waits at most 500 times 10 ms, about 5 seconds. Events before the watch is established are not
  // recorded, so the write must not start earlier.
  for (int i = 0; i < 500 && !ready(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ready()) << test::read_file(log);

  ASSERT_TRUE(write_atomic(folder / "definition.json", "new").has_value());
  // A marker after the write tells when the watcher has seen it all.
  test::write_file(folder / "end", "");
  // The leading space and the newline make sure the marker's line has been written out in full.
  const auto ended = [&] { return test::read_file(events).find(" end\n") != std::string::npos; };
  for (int i = 0; i < 500 && !ended(); ++i) std::this_thread::sleep_for(10ms);
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(ended()) << test::read_file(events);

  std::istringstream lines(test::read_file(events));
  std::string line;
  std::set<std::string> temporaries;
  int moved_to = 0;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    const std::string kinds = line.substr(0, space);
    const std::string name = space == std::string::npos ? "" : line.substr(space + 1);
    if (name.empty() || name == "end") continue;  // the folder itself (its sync), the marker
    if (name == "definition.json") {
      // An exact match, so creating, opening or modifying the target in place would fail here.
      EXPECT_EQ(kinds, "MOVED_TO") << line;
      ++moved_to;
      continue;
    }
    EXPECT_TRUE(name.starts_with(".definition.json.vorn-") && name.ends_with(".tmp")) << line;
    temporaries.insert(name);
  }
  EXPECT_EQ(moved_to, 1);
  EXPECT_EQ(temporaries.size(), 1u);
  EXPECT_EQ(test::read_file(folder / "definition.json"), "new");
}

TEST(UpdateAtomic, ReadsChangesAndWritesUnderTheLock) {
  test::TempFolder t;
  const fs::path target = t / "count.txt";
  // A sentinel that tells a callback given no content apart from a callback that never ran.
  std::optional<std::string> seen = "unset";
  auto first = update_atomic(target, [&](const std::optional<std::string>& current) {
    seen = current;
    return std::optional<std::string>("1");
  });
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(*first);
  EXPECT_EQ(seen, std::nullopt);
  // Returning an empty optional means no change: the call succeeds, yields false and leaves the
  // file at 1.
  auto kept = update_atomic(target, [&](const std::optional<std::string>& current) {
    seen = current;
    return std::optional<std::string>();
  });
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE(*kept);
  EXPECT_EQ(seen, "1");
  EXPECT_EQ(test::read_file(target), "1");
  // The lock file is hidden from walks.
  EXPECT_TRUE(fs::exists(t / std::string(lock_file_name)));
  EXPECT_EQ(walk(t.path).size(), 1u);
  EXPECT_EQ(update_atomic(t / "none/count.txt", [](const auto&) { return std::optional<std::string>("1"); })
                .error()
                .message.starts_with("could not open the lock file"),
            true);
}

// A missing file counts as 0. The result is 0 or 1 so that the child can pass it on as its exit
// status.
int increment(const fs::path& target, int times) {
  for (int i = 0; i < times; ++i) {
    auto done = update_atomic(target, [](const std::optional<std::string>& current) {
      return std::optional<std::string>(std::to_string((current ? std::stoi(*current) : 0) + 1));
    });
    if (!done) return 1;
  }
  return 0;
}

// Two processes, 1000 read-modify-writes each: none is lost. In memory where
// the machine has it, so the test times the locking rather than the disk.
TEST(UpdateAtomic, TwoProcessesLoseNoChange) {
  std::error_code ec;
  test::TempFolder t(fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::path());
  const fs::path target = t / "count.txt";
  constexpr int times = 1000;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the destructor of t while the parent still
  // uses the folder nor goes on to the remaining tests.
  if (child == 0) ::_exit(increment(target, times));
  // The parent does its own share before waiting, so the two loops can overlap. An update lost
  // between a read and a write would leave a total below 2000.
  const int mine = increment(target, times);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(mine, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(target), std::to_string(2 * times));
}

}  // namespace
}  // namespace vorn_instrument::library
