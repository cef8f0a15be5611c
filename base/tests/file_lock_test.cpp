/*
 * Tests atomic file writes, moves that never replace, and advisory file locks against the real
 * file system. Each test works in its own temporary folder, which goes when the test ends. The
 * write tests look at the target and at the temporary beside it, after success and after failure,
 * since a caller relies on both. The lock tests need no second process, because separate opens of
 * one lock file conflict even within this one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/src/atomic_write.h"
#include "base/src/file_lock.h"

namespace fs = std::filesystem;
namespace vb = vorn_base;
using namespace std::chrono_literals;

namespace {

// Owns a uniquely named folder for one test; the destructor also runs when a failed ASSERT leaves
// the test early.
struct TempFolder {
  fs::path path;
  TempFolder() {
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable string of its
    // own.
    std::string pattern = (fs::temp_directory_path() / "vorn-base-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  // The empty braces are the end-of-stream iterator. A file that cannot be opened reads as an
  // empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST(AtomicWrite, NamedTemporaryFoldersAndMode) {
  TempFolder dir;
  const fs::path target = dir.path / "deep" / "er" / "SKILL.md";
  vb::AtomicWriteOptions options;
  // The temporary sits in the target's folder because a rename is atomic only within one file
  // system.
  options.temp = target.parent_path() / ".SKILL.md.42.next";
  options.make_folders = true;
  options.mode = 0666;
  // The mask applies to the requested mode: 0666 without 022 is 0644, as checked below. The mask
  // belongs to the whole process, so the old one is put back.
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(vb::write_file_atomically(target, "one", options).has_value());
  ::umask(old_mask);
  EXPECT_EQ(read(target), "one");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
  // The second write finds the folders and the target already there, and must replace the contents
  // through the same temporary name.
  ASSERT_TRUE(vb::write_file_atomically(target, "two", options).has_value());
  EXPECT_EQ(read(target), "two");
  EXPECT_FALSE(fs::exists(options.temp));

  // Without make_folders a missing folder is an error naming the temporary.
  auto missing = vb::write_file_atomically(dir.path / "none" / "x", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, "create");
  EXPECT_EQ(missing.error().error, ENOENT);
  // With no temporary named, the target's name plus ".partial" is used, and that is the path the
  // message shows.
  EXPECT_EQ(missing.error().sentence(), "could not create " + (dir.path / "none" / "x.partial").string() +
                                            ": No such file or directory");
}

TEST(AtomicWrite, ExactModeIgnoresTheMask) {
  TempFolder dir;
  const fs::path target = dir.path / "config";
  vb::AtomicWriteOptions options;
  options.exact_mode = 0664;
  // A mask of 077 would cut 0664 down to 0600, so the full mode can only survive if it is set
  // regardless of the mask.
  const mode_t old_mask = ::umask(077);
  // The outcome is kept in a variable so that the mask is restored before an assertion can leave
  // the test.
  const bool written = vb::write_file_atomically(target, "x", options).has_value();
  ::umask(old_mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0664));
}

TEST(AtomicWrite, FailuresKeepTheOldFileAndLeaveNoTemporary) {
  TempFolder dir;
  const fs::path target = dir.path / "runs.json";
  ASSERT_TRUE(vb::write_atomically(target, "old"));

  // The temporary cannot be made (a folder stands in its place).
  vb::AtomicWriteOptions blocked;
  blocked.temp = dir.path / "blocked";
  fs::create_directory(blocked.temp);
  auto create = vb::write_file_atomically(target, "new", blocked);
  ASSERT_FALSE(create);
  EXPECT_EQ(create.error().step, "create");
  EXPECT_EQ(read(target), "old");

  // The rename fails (the target is a folder): the temporary is removed.
  const fs::path folder_target = dir.path / "folder";
  fs::create_directories(folder_target / "inside");
  // A file cannot be renamed over a folder, so this fails at the last step, when the temporary has
  // already been written and has to be cleaned up.
  auto replace = vb::write_atomically(folder_target, "new");
  ASSERT_FALSE(replace);
  EXPECT_NE(replace.error().find("could not replace"), std::string::npos) << replace.error();
  EXPECT_FALSE(fs::exists(dir.path / "folder.partial"));
  EXPECT_TRUE(fs::is_directory(folder_target / "inside"));
}

TEST(FileLock, ExcludesAnotherHolderUntilReleased) {
  TempFolder dir;
  const fs::path file = dir.path / "x.lock";
  // The flags put the threads in order: holding tells the test that the lock is taken, and release
  // tells the holder to let go.
  std::atomic<bool> holding{false};
  std::atomic<bool> release{false};
  std::thread holder([&] {
    auto held = vb::file_lock::acquire(file);
    ASSERT_TRUE(held) << held.error();
    holding = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!holding) std::this_thread::sleep_for(1ms);

  // Each acquire opens the file afresh, so even this process's own holder counts.
  const auto start = std::chrono::steady_clock::now();
  // The callback must not run without the lock, so the result is an error and not 7.
  auto timed_out = vb::file_lock::locked_for(file, 120ms, [] { return 7; });
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(timed_out);
  EXPECT_NE(timed_out.error().find("another program held it"), std::string::npos) << timed_out.error();
  // Only a lower bound is checked; how late the wait ends depends on the machine's load.
  EXPECT_GE(waited, 120ms);
  // A limit of zero means one attempt and no waiting.
  EXPECT_FALSE(vb::file_lock::acquire_for(file, 0ms));

  std::atomic<bool> ran{false};
  // This call has no time limit: it blocks until the holder lets go, then runs the callback and
  // passes on its result.
  std::thread waiter([&] {
    auto outcome = vb::file_lock::locked(file, [&] {
      ran = true;
      return std::string("done");
    });
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, "done");
  });
  // Gives the waiter time to reach the lock, so that the flag is still false because of the lock
  // and not because the thread had yet to start.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ran) << "the waiting lock ran while another held it";
  release = true;
  holder.join();
  waiter.join();
  EXPECT_TRUE(ran);

  // A callback that returns nothing works too, and a zero limit is enough once both threads have
  // let go.
  auto now_free = vb::file_lock::locked_for(file, 0ms, [] {});
  EXPECT_TRUE(now_free);
  // The lock file stays behind, empty, after its release; file_size would throw if it were gone.
  EXPECT_EQ(fs::file_size(file), 0u);
}

TEST(FileLock, MissingFolderIsAnError) {
  TempFolder dir;
  // Taking a lock creates the lock file but not the folder it belongs in.
  auto outcome = vb::file_lock::locked(dir.path / "no" / "x.lock", [] { return 1; });
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().find("could not open the lock file"), std::string::npos);
}

TEST(FileLock, TryAcquireNeverWaits) {
  TempFolder dir;
  const fs::path lock = dir.path / ".import.lock";
  auto first = vb::file_lock::try_acquire(lock);
  ASSERT_TRUE(first);
  // A second open of the lock file conflicts, even in this process.
  auto second = vb::file_lock::try_acquire(lock);
  ASSERT_FALSE(second);
  // The opened flag separates the two failures: true with EWOULDBLOCK means that another holder
  // has the lock, false means that the file could not be opened at all.
  EXPECT_TRUE(second.error().opened);
  EXPECT_EQ(second.error().error, EWOULDBLOCK);
  // Assigning a new result destroys the old lock and so releases it, which the next line proves by
  // taking the same file again.
  first = vb::file_lock::try_acquire(dir.path / "other.lock");  // the first lock goes
  EXPECT_TRUE(vb::file_lock::try_acquire(lock));
  auto unopened = vb::file_lock::try_acquire(dir.path / "missing" / "x.lock");
  ASSERT_FALSE(unopened);
  EXPECT_FALSE(unopened.error().opened);
}

TEST(AtomicWrite, MoveNoReplaceNeverReplacesAFileAFolderOrALink) {
  TempFolder dir;
  const fs::path file = dir.path / "a";
  std::ofstream(file) << "new";
  std::ofstream(dir.path / "taken") << "old";
  fs::create_directories(dir.path / "full" / "x");
  // The link points at nothing, so a check that follows links would call the name free; the link
  // itself must still count as taken.
  fs::create_symlink(dir.path / "nowhere", dir.path / "link");
  for (const char* target : {"taken", "full", "link"}) {
    // The same source serves all three attempts, so a refused move has to leave it in place for
    // the successful one below.
    auto moved = vb::move_no_replace(file, dir.path / target);
    ASSERT_FALSE(moved) << target;
    EXPECT_TRUE(vb::already_exists(moved.error())) << target;
  }
  EXPECT_EQ(read(dir.path / "taken"), "old");
  ASSERT_TRUE(vb::move_no_replace(file, dir.path / "b"));
  EXPECT_EQ(read(dir.path / "b"), "new");
  EXPECT_FALSE(fs::exists(file));

  // A folder moves as a whole, with its contents.
  fs::create_directories(dir.path / "staged" / "keys");
  ASSERT_TRUE(vb::move_no_replace(dir.path / "staged", dir.path / "moved"));
  EXPECT_TRUE(fs::is_directory(dir.path / "moved" / "keys"));
}

TEST(AtomicWrite, NoReplaceWriteLeavesTheTakenTargetAndNoTemporary) {
  TempFolder dir;
  const fs::path target = dir.path / "x.json";
  vb::AtomicWriteOptions options;
  // With this option an existing target is an error. The first write succeeds because the name is
  // free; the second must keep the old contents and still remove its own temporary.
  options.no_replace = true;
  ASSERT_TRUE(vb::write_file_atomically(target, "first", options));
  auto again = vb::write_file_atomically(target, "second", options);
  ASSERT_FALSE(again);
  EXPECT_TRUE(vb::already_exists(again.error()));
  EXPECT_EQ(read(target), "first");
  EXPECT_FALSE(fs::exists(dir.path / "x.json.partial"));
}

TEST(AtomicWrite, CreateNewFileRefusesWhatIsThere) {
  TempFolder dir;
  const fs::path path = dir.path / "staged.wav";
  // The producer hands its bytes to put as it goes instead of returning them.
  auto produce = [](const vb::PutBytes& put) {
    put("abc");
    return true;
  };
  ASSERT_TRUE(vb::create_new_file(path, produce));
  EXPECT_EQ(read(path), "abc");
  auto again = vb::create_new_file(path, produce);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().error, EEXIST);
  // An ordinary creating open would follow this dangling link and make the file it points to. The
  // call must refuse the link, and the last check shows that nothing appeared at its far end.
  fs::create_symlink(dir.path / "elsewhere", dir.path / "link.wav");
  EXPECT_FALSE(vb::create_new_file(dir.path / "link.wav", produce));
  EXPECT_FALSE(fs::exists(dir.path / "elsewhere"));
}
