// The staged folder of a master or a song copy: its name, its mode, what its
// drop removes, and the start-up cleaner that tells a killed server's folder
// (unlocked) from a running one's (locked).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "mcp/src/tools/mastering/mastering.h"
#include "test-support/src/temp_folder.h"

namespace master_staged_test {

namespace fs = std::filesystem;
namespace mastering = vorn_mcp::tools::mastering;

// The temporary stream closes at the end of the statement, so the file is on disk before the next
// line runs.
void touch(const fs::path& file) { std::ofstream(file) << "x"; }

TEST(Staged, NameModeAndDrop) {
  vorn_test::TempFolder out;
  // Kept outside the inner block because the path is checked after the Staged object that owned it
  // is gone.
  fs::path first;
  {
    auto staged = mastering::Staged::create(out.path);
    ASSERT_TRUE(staged);
    first = staged->path();
    EXPECT_EQ(first.parent_path(), out.path);
    EXPECT_TRUE(std::regex_match(first.filename().string(),
                                 std::regex("\\.vorn-master-" + std::to_string(::getpid()) + "-[0-9]+")));
    struct stat info{};
    ASSERT_EQ(::stat(first.c_str(), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits as well as the permissions, so the mode
    // must be exactly 0700, open to the owner alone.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    auto second = mastering::Staged::create(out.path);
    ASSERT_TRUE(second);
    EXPECT_NE(second->path(), first);
    touch(first / "master.wav");
    touch(first / "song.vornsong");
    touch(second->path() / "notes.txt");
  }
  // The first had only its own files; the second keeps what it did not write.
  EXPECT_FALSE(fs::exists(first));
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(out.path)) left.push_back(e.path());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(fs::exists(left[0] / "notes.txt"));
}

TEST(Staged, AFolderLeftByAnotherProcessIsSkipped) {
  vorn_test::TempFolder out;
  // Whatever number comes next, a folder of that name is already there.
  auto probe = mastering::Staged::create(out.path);
  ASSERT_TRUE(probe);
  const std::string name = probe->path().filename().string();
  // The number follows the last dash, since the process id before it is set off by a dash too. If
  // the probe ends in -4, the folder made below ends in -5 and the next one created must end in
  // -6. Creating another Staged in between would shift the count.
  const std::uint64_t n = std::stoull(name.substr(name.rfind('-') + 1));
  fs::create_directory(out / (".vorn-master-" + std::to_string(::getpid()) + "-" + std::to_string(n + 1)));
  auto next = mastering::Staged::create(out.path);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->path().filename(), ".vorn-master-" + std::to_string(::getpid()) + "-" + std::to_string(n + 2));
  EXPECT_EQ(mastering::Staged::create(out / "missing").error(), std::errc::no_such_file_or_directory);
}

TEST(Staged, TheCleanerRemovesOnlyUnlockedFoldersOfStagedFiles) {
  vorn_test::TempFolder out;
  const auto folder = [&](const char* name, std::initializer_list<const char*> files) {
    fs::create_directory(out / name);
    for (const char* file : files) touch(out / name / file);
    return out / name;
  };
  const fs::path killed = folder(".vorn-master-1-0", {"master.wav"});
  const fs::path copy = folder(".vorn-master-1-1", {"song.vornsong", "master.wav"});
  const fs::path empty = folder(".vorn-master-1-2", {});
  // One unknown name protects the whole folder: master.wav must survive here too, so the cleaner
  // may not delete known files before it has seen the rest.
  const fs::path foreign = folder(".vorn-master-1-3", {"master.wav", "other"});
  const fs::path other = folder(".vorn-export-1-0", {"master.wav"});
  fs::create_directory(foreign / "sub");
  // The lock lasts as long as this object, so it must stay in scope until the cleaner has run.
  auto running = mastering::Staged::create(out.path);
  ASSERT_TRUE(running);
  touch(running->path() / "master.wav");
  // The link has a matching name and points at a folder the cleaner removes. It is left dangling,
  // which is why the check below uses is_symlink: exists would follow the link and report false.
  fs::create_directory_symlink(copy, out / ".vorn-master-1-9");

  // The three counted are killed, copy and empty. A folder with no files in it is removed as well.
  EXPECT_EQ(mastering::clean_staged(out.path), 3u);
  EXPECT_FALSE(fs::exists(killed));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(foreign / "master.wav"));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(running->path() / "master.wav"));
  EXPECT_TRUE(fs::is_symlink(out / ".vorn-master-1-9"));
  EXPECT_EQ(mastering::clean_staged(out / "missing"), 0u);
}

}  // namespace master_staged_test
