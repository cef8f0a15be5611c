#include "instrument/src/library/files.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "instrument/tests/library/support.h"

namespace vorn_instrument::library {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempFolder;
using test::write_file;

TEST(HiddenFile, NamesTheLibraryIgnores) {
  for (const char* name : {".DS_Store", "mix~", "take.tmp", ".a", ".x.vorn-mcp-1-2.tmp"}) {
    EXPECT_TRUE(hidden_file(name)) << name;
  }
  // The match is case-sensitive and looks at the end of the name: ".tmp" has to be the whole
  // suffix and '~' the last character. An empty name is not hidden.
  for (const char* name : {"take.TMP", "tmp", "a.tmpx", "", "a.json", "a~b"}) EXPECT_FALSE(hidden_file(name)) << name;
}

// Uses EXPECT because ASSERT cannot return from a function with a value; if stat fails, the zeroed
// struct makes the result 0.
ino_t inode(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return st.st_ino;
}

TEST(MoveFile, RenamesWithinOneFileSystem) {
  TempFolder dir;
  write_file(dir / "a/x.wav", "bytes");
  write_file(dir / "b/x.wav", "old");
  // Read before the move, since the source path is gone afterwards.
  const ino_t before = inode(dir / "a/x.wav");
  ASSERT_TRUE(move_file(dir / "a/x.wav", dir / "b/x.wav"));
  EXPECT_FALSE(fs::exists(dir / "a/x.wav"));
  EXPECT_EQ(read_file(dir / "b/x.wav"), "bytes");
  EXPECT_EQ(inode(dir / "b/x.wav"), before);  // the same file: nothing was read or copied
}

// ENOENT is handed back as it is, and the source keeps its bytes.
TEST(MoveFile, OtherFailuresChangeNothing) {
  TempFolder dir;
  write_file(dir / "x", "bytes");
  const auto moved = move_file(dir / "x", dir / "missing/folder/x");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(dir / "x"), "bytes");
}

// Has the signature of rename(2) and reports failure the same way, through errno and -1. It
// touches no file, so whatever arrives at the destination was put there by the copy path.
int cross_device(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST(MoveFile, CopiesWhenTheRenameCrossesFileSystems) {
  TempFolder dir;
  write_file(dir / "a/x.wav", std::string(100000, 'q'));
  write_file(dir / "b/x.wav", "old");
  const ino_t before = inode(dir / "a/x.wav");
  ASSERT_TRUE(move_file_with(dir / "a/x.wav", dir / "b/x.wav", &cross_device));
  EXPECT_FALSE(fs::exists(dir / "a/x.wav"));
  EXPECT_EQ(read_file(dir / "b/x.wav"), std::string(100000, 'q'));
  // The source still exists while its copy is written, so the two cannot share an inode number.
  EXPECT_NE(inode(dir / "b/x.wav"), before);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir / "b")) left.push_back(entry.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"x.wav"});  // no temporary left beside it
}

// The destination folder does not exist, so the copy fails too. The source may be removed only
// once the copy is complete.
TEST(MoveFile, CopyFailureLeavesTheSource) {
  TempFolder dir;
  write_file(dir / "x", "bytes");
  const auto moved = move_file_with(dir / "x", dir / "missing/x", &cross_device);
  ASSERT_FALSE(moved);
  EXPECT_EQ(read_file(dir / "x"), "bytes");
}

// A tmpfs mounted inside the test's folder, so rename(2) really says EXDEV.
struct Tmpfs {
  fs::path at;
  // Empty means the mount succeeded; the destructor and the test both decide by it.
  std::string refused;
  explicit Tmpfs(fs::path where) : at(std::move(where)) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0) refused = std::strerror(errno);
  }
  ~Tmpfs() {
    // MNT_DETACH takes the mount out of the tree even if something still holds it open.
    if (refused.empty()) ::umount2(at.c_str(), MNT_DETACH);
  }
};

TEST(MoveFile, RealMoveOntoAnotherFileSystem) {
  TempFolder dir;
  // Declared after dir so that it is destroyed first: the tmpfs is unmounted before the temporary
  // folder goes.
  Tmpfs other(dir / "tmpfs");
  if (!other.refused.empty()) GTEST_SKIP() << "mounting a tmpfs was refused (" << other.refused << ")";
  write_file(dir / "x.wav", "sample bytes");
  ASSERT_TRUE(move_file(dir / "x.wav", other.at / "x.wav"));
  EXPECT_FALSE(fs::exists(dir / "x.wav"));
  EXPECT_EQ(read_file(other.at / "x.wav"), "sample bytes");
}

}  // namespace
}  // namespace vorn_instrument::library
