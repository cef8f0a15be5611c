/*
 * Checks the record of skill runs, a JSON object in skill-runs.json that maps names to unsigned
 * numbers, and the lock in skill-runs.lock that guards changes to it. Reading never reports an
 * error in these tests: what cannot be used counts as absent. set_run reads the record, changes
 * one entry and writes the whole of it back, so writers that may overlap have to call it inside
 * locked. The later tests hold that lock from another process and from several threads.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/src/skills/runs.h"
#include "core/tests/support.h"
#include "test-support/src/hostile_files.h"

namespace sk = vorn_core::skills;
using namespace vorn_core_test;
using namespace std::chrono_literals;

TEST(SkillRuns, ReadingIsTolerant) {
  TempFolder root;
  const fs::path file = root.path / "skill-runs.json";
  EXPECT_TRUE(sk::runs(root.path).empty());
  ASSERT_TRUE(sk::set_run(root.path, "gone", std::nullopt));
  EXPECT_FALSE(fs::exists(file)) << "removing a missing record writes nothing";

  struct Case {
    std::string_view text;
    sk::Runs runs;
  };
  // Text that is not one valid JSON object gives no runs at all, while inside a valid object bad
  // entries are dropped singly. Of the seven values in the long case just 5 is a plain unsigned
  // integer that fits: 18446744073709551616 is one more than 64 bits can hold, and the next case
  // keeps the largest that does fit. For a repeated key the last value wins.
  const Case cases[] = {
      {"[1,2]", {}},
      {"", {}},
      {"{\"a\":1} x", {}},
      {"\"a\"", {}},
      {"{\"a\":\"\xFF\"}", {}},
      {"{\"five\":5,\"neg\":-5,\"dec\":5.0,\"exp\":1e3,\"str\":\"5\",\"nul\":null,\"big\":18446744073709551616}",
       {{"five", 5}}},
      {"{\"max\":18446744073709551615,\"zero\":0}\n", {{"max", 18446744073709551615ull}, {"zero", 0}}},
      {"{\"a\":1,\"a\":2}", {{"a", 2}}},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(sk::runs(root.path), c.runs) << testing::PrintToString(c.text);
  }
}

// What a careless user leaves as the records reads as no runs at once, and a
// change under the lock replaces it with a clean file (or fails) and frees the lock.
TEST(SkillRuns, HostileRecordsReadAsNoneAndFreeTheLock) {
  for (const auto kind : vorn_test::hostile_kinds) {
    SCOPED_TRACE(vorn_test::hostile_name(kind));
    TempFolder root;
    const fs::path file = root.path / "skill-runs.json";
    ASSERT_TRUE(vorn_test::place_hostile(file, kind));
    EXPECT_TRUE(sk::runs(root.path).empty());
    // The result is nested: the outer part tells whether the lock was taken, the inner one whether
    // set_run succeeded.
    auto done = sk::locked(root.path, [&] { return sk::set_run(root.path, "mine", 5); });
    ASSERT_TRUE(done) << done.error();
    if (kind == vorn_test::Hostile::folder) {
      EXPECT_FALSE(*done) << "a folder cannot be replaced by the record";
    } else {
      ASSERT_TRUE(*done) << done->error();
      EXPECT_EQ(read_file(file), "{\"mine\":5}\n");
    }
    // A wait of zero fails at once if the lock is still held, including after the action itself
    // has failed.
    EXPECT_TRUE(sk::locked_for(root.path, std::chrono::milliseconds(0), [] { return 0; })) << "the lock is free";
  }
}

TEST(SkillRuns, WritingIsSortedCompactAndClean) {
  TempFolder root;
  const fs::path data = root.path / "made" / "here";
  ASSERT_TRUE(sk::set_run(data, "b", 2));
  // Added after b but written before it, and in full digits rather than with an exponent.
  ASSERT_TRUE(sk::set_run(data, "a", 1'765'000'000'000));
  EXPECT_EQ(read_file(data / "skill-runs.json"), "{\"a\":1765000000000,\"b\":2}\n");
  ASSERT_TRUE(sk::set_run(data, "a", 3));
  EXPECT_EQ(read_file(data / "skill-runs.json"), "{\"a\":3,\"b\":2}\n");
  ASSERT_TRUE(sk::set_run(data, "b", std::nullopt));
  EXPECT_EQ(read_file(data / "skill-runs.json"), "{\"a\":3}\n");

  // Entries the reader dropped are gone after the next change.
  write_file(data / "skill-runs.json", "{\"x\":-1,\"B\":1}");
  ASSERT_TRUE(sk::set_run(data, "\u00e9\"", 4));
  // The negative x is gone and B is kept. Keys sort by their bytes, so B (0x42) comes before the
  // first byte of é (0xC3); the quote is escaped while é is written as it is.
  EXPECT_EQ(read_file(data / "skill-runs.json"), "{\"B\":1,\"\u00e9\\\"\":4}\n");
}

// An outside program holding the lock with flock(1) makes `locked` wait, and
// the action then sees that program's change.
TEST(SkillRuns, LockedWaitsForAnotherProcess) {
  if (!have_tool("flock")) GTEST_SKIP() << "flock(1) is not installed (util-linux)";
  TempFolder root;
  const fs::path lock = root.path / "skill-runs.lock";
  const fs::path started = root.path / "started";
  ASSERT_TRUE(sk::set_run(root.path, "mine", 1));
  // flock runs this script once it holds the lock, so the started file proves the lock is taken.
  // The record is overwritten two seconds later, still under the lock.
  const std::string script = "touch " + shell_quote(started.string()) + "; sleep 2; printf '{\"other\":7}\\n' > " +
                             shell_quote((root.path / "skill-runs.json").string());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The exec makes flock take over the shell's process, so the id waited for at the end is that of
  // flock and carries its exit status.
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", ("exec flock " + shell_quote(lock.string()) + " sh -c " + shell_quote(script)).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(fs::exists(started)) << "flock did not start";

  // The script holds the lock for about two seconds after the started file appears, so a wait of
  // 200 ms has to run out.
  auto quick = sk::locked_for(root.path, 200ms, [] { return 1; });
  EXPECT_FALSE(quick) << "the lock was free while flock held it";

  const auto before = std::chrono::steady_clock::now();
  auto outcome = sk::locked(root.path, [&] {
    auto seen = sk::runs(root.path);
    auto set = sk::set_run(root.path, "mine", 5);
    EXPECT_TRUE(set) << set.error();
    return seen;
  });
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(outcome) << outcome.error();
  // The script replaced the whole file, so the earlier entry for mine is gone. Reading before the
  // lock was taken would have shown it.
  EXPECT_EQ(*outcome, (sk::Runs{{"other", 7}})) << "the action saw the other writer's change";
  // About 1.8 of the two seconds are left after the quick try; asking for more than one leaves
  // room for slow polling.
  EXPECT_GT(waited, 1s);
  EXPECT_EQ(read_file(root.path / "skill-runs.json"), "{\"mine\":5,\"other\":7}\n");
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The lock file stays after use and nothing is written into it.
  EXPECT_EQ(fs::file_size(lock), 0u);
}

TEST(SkillRuns, LockedInsideThisProcessSerialises) {
  TempFolder root;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // The names run from s0 to s19 without repeats (3 * 5 + 4 = 19). Without the lock two
        // threads could read the same record, and the later write would drop the other's entry,
        // leaving fewer than 20.
        auto done = sk::locked(root.path, [&] { return sk::set_run(root.path, "s" + std::to_string(t * 5 + i), 1); });
        EXPECT_TRUE(done && *done);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(sk::runs(root.path).size(), 20u) << "no update was lost";
}
