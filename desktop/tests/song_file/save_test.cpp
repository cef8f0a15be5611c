/*
 * Checks the write that replaces a song file: the content goes to a hidden part file beside the
 * destination, which is then renamed over it, so a failure on the way leaves the old file. The
 * content comes from a step that writes to a Sink and returns an error to give up the save. Part
 * names hold the process id and a counter shared by the whole process, which tests read beforehand
 * to predict the next name. The order of syncing and renaming cannot be seen in the files left, so
 * a child run of this binary is traced for it.
 */
#include "desktop/src/song_file/save.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test-support/src/scoped_env.h"
#include "test-support/src/temp_folder.h"
#include "vorn-file/src/error.h"

namespace {

namespace save = vorn_desktop::song_file::save;
namespace fs = std::filesystem;
using vorn_test::read_file;
using vorn_test::TempFolder;

using Written = vorn_base::Result<void, std::string>;

// A step that writes `bytes` in pieces of `piece` bytes.
auto writes(std::string bytes, std::size_t piece = 1000) {
  // The step owns its bytes, so it may outlive the argument. The last piece is simply shorter:
  // 50000 bytes in pieces of 20000 go out as 20000, 20000 and 10000. `piece` must be above zero or
  // the loop would not advance.
  return [bytes = std::move(bytes), piece](vorn_file::container::io::Sink& out) -> Written {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      auto done = out.write(std::string_view(bytes).substr(at, piece));
      if (!done) return std::unexpected(done.error());
    }
    return {};
  };
}

std::vector<std::string> part_files(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".part")) out.push_back(name);
  }
  return out;
}

std::string pid() { return std::to_string(::getpid()); }

TEST(ReplacingWrite, ReplacesTheDestinationWholeAndGivesItsSize) {
  TempFolder dir;
  const fs::path jam = dir / "Jam.vornsong";
  vorn_test::write_file(jam, "old content that is longer than the new one, by a fair margin");
  // Pieces below, at and above the buffer, so both of its paths are taken.
  std::string bytes;
  // The letters repeat every 26 bytes and 20000 % 26 is 6, so a large piece written out of place
  // would show in the comparison.
  for (int i = 0; i < 50000; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
  for (std::size_t piece : {std::size_t{7}, save::PartWriter::buffer_bytes, std::size_t{20000}}) {
    auto size = save::write_replacing(jam, writes(bytes, piece));
    ASSERT_TRUE(size) << size.error();
    EXPECT_EQ(*size, bytes.size());
    EXPECT_EQ(fs::file_size(jam), *size);
    EXPECT_EQ(read_file(jam), bytes);
  }
  EXPECT_TRUE(part_files(dir.path).empty());
  // 0666 before the mask.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(jam).permissions(), static_cast<fs::perms>(0666 & ~mask));
}

TEST(ReplacingWrite, AFailingStepLeavesTheOldFileAndNoPartFile) {
  TempFolder dir;
  const fs::path jam = dir / "Jam.vornsong";
  // Hands over 18000 bytes before it fails, so there is content to throw away. Its error is a
  // vorn_file::Error where `writes` gives a string; write_replacing takes both, and puts the text
  // of either behind its own sentence.
  const auto fails_after_writing = [](vorn_file::container::io::Sink& out) -> vorn_file::Result<void> {
    for (int i = 0; i < 3; ++i) (void)out.write(std::string(6000, 'x'));
    return std::unexpected(vorn_file::Error::refused("song.json", "is not a song"));
  };
  const std::string refused = vorn_file::Error::refused("song.json", "is not a song").text();
  // Absent, it stays absent.
  auto first = save::write_replacing(jam, fails_after_writing);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "The song file could not be written: " + refused);
  EXPECT_FALSE(fs::exists(jam));
  vorn_test::write_file(jam, "old");
  EXPECT_FALSE(save::write_replacing(jam, fails_after_writing));
  EXPECT_EQ(read_file(jam), "old");
  EXPECT_TRUE(part_files(dir.path).empty());
}

TEST(ReplacingWrite, FailuresBeforeAndAtTheRenameKeepTheDestination) {
  TempFolder dir;
  // "/" has no folder; nothing is made.
  auto root = save::write_replacing("/", writes("x"));
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error(), "That file has no folder.");
  auto missing = save::write_replacing(dir / "nowhere" / "Jam.vornsong", writes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "The song file could not be written: No such file or directory (os error 2)");
  // A stray file under the very part name is never overwritten.
  const fs::path jam = dir / "Jam.vornsong";
  // The counter holds the value the next part file will take, so no other save may come between
  // this load and the write below.
  const std::string next = std::to_string(save::part_file_next.load());
  const fs::path stray = dir / (".Jam.vornsong." + pid() + "." + next + ".part");
  vorn_test::write_file(stray, "someone else's");
  auto taken = save::write_replacing(jam, writes("x"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), "The song file could not be written: File exists (os error 17)");
  // The part name was taken, so the failed save must not clean it up either: it removes only a
  // part file it made itself.
  EXPECT_EQ(read_file(stray), "someone else's");
  fs::remove(stray);
  // A folder in the destination's place: the rename fails, the part goes.
  fs::create_directories(jam / "inside");
  auto folder = save::write_replacing(jam, writes("x"));
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "The song file could not be written: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(jam / "inside"));
  EXPECT_TRUE(part_files(dir.path).empty());
}

TEST(PartFile, NamesAHiddenFileBesideTheDestinationWithANewCounter) {
  const std::uint64_t n = save::part_file_next.load();
  // A destination and the part file expected for it, with P standing for the process id.
  struct Case {
    fs::path destination;
    std::string expected;  // with N for the counter
  };
  // A destination ending in ".." has no name of its own, so "song" is used. A trailing slash is
  // dropped, and a byte that is not UTF-8 becomes U+FFFD.
  const std::vector<Case> cases{
      {"/Users/me/Music/Jam.vornsong", "/Users/me/Music/.Jam.vornsong.P.N.part"},
      {"Jam.vornsong", ".Jam.vornsong.P.N.part"},
      {"/m/a/..", "/m/a/.song.P.N.part"},
      {"/m/Jam.vornsong/", "/m/.Jam.vornsong.P.N.part"},
      {"/Jam", "/.Jam.P.N.part"},
      {"/m/J\xFF.vornsong", "/m/.J\xEF\xBF\xBD.vornsong.P.N.part"},
  };
  std::uint64_t counter = n;
  for (const Case& c : cases) {
    std::string expected = c.expected;
    // The dots are matched too, so a P or N inside a name is left alone. With process 4242 and
    // counter 7, ".Jam.vornsong.P.N.part" becomes ".Jam.vornsong.4242.7.part".
    expected.replace(expected.find(".P."), 3, "." + pid() + ".");
    expected.replace(expected.find(".N."), 3, "." + std::to_string(counter++) + ".");
    auto part = save::part_file(c.destination);
    ASSERT_TRUE(part) << c.destination;
    EXPECT_EQ(part->native(), expected);
  }
  auto none = save::part_file("/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "That file has no folder.");
  EXPECT_FALSE(save::part_file(""));
  // Only named parts take a counter value.
  EXPECT_EQ(save::part_file_next.load(), counter);
}

TEST(PartFile, LongNamesAreCutAtACharacterSoTheyStillSave) {
  TempFolder dir;
  // 250 bytes, a three-byte character across every cut point that matters.
  std::string name;
  while (name.size() + 3 <= 241) name += "\xE2\x99\xAB";  // ♫
  // The loop stops at 80 characters, 240 bytes. The extension makes 249, and one x fills the name
  // to 250.
  name += ".vornsong";
  ASSERT_LE(name.size(), 250u);
  name += std::string(250 - name.size(), 'x');
  ASSERT_EQ(name.size(), 250u);
  auto part = save::part_file(dir / name);
  ASSERT_TRUE(part);
  const std::string file = part->filename().string();
  // The name itself fits in the usual 255 bytes, but the leading dot, process id, counter and
  // ".part" would push it past them.
  EXPECT_LE(file.size(), 255u);
  // The cut takes from the name and leaves the suffix whole. The counter has already moved on,
  // hence the 1 taken off.
  EXPECT_TRUE(file.ends_with("." + pid() + "." + std::to_string(save::part_file_next.load() - 1) + ".part"));
  // Cut on a boundary: what is left of the name is a prefix of it.
  const std::string kept = file.substr(1, file.rfind("." + pid() + ".") - 1);
  EXPECT_TRUE(name.starts_with(kept));
  // A UTF-8 continuation byte has 10 as its top bits. If the first byte dropped were one, the cut
  // would have split a character.
  EXPECT_TRUE(kept.empty() || (static_cast<unsigned char>(name[kept.size()]) & 0xC0) != 0x80);

  // Only the part file's name is shortened; the destination keeps all 250 bytes.
  auto size = save::write_replacing(dir / name, writes("song"));
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(read_file(dir / name), "song");
}

TEST(LeftOutNames, KeepTheLastNameWithoutJson) {
  // The text after the last slash is kept, without a final ".json" in exactly that case. Order,
  // duplicates and empty names stay: "violin" comes out twice and ".json" as an empty name.
  EXPECT_TRUE(save::left_out_names({}).empty());
  EXPECT_EQ(save::left_out_names({"characters/room.json", "kits/a/b", "instruments/violin.json", "violin", ".json",
                                  "a/b.JSON"}),
            (std::vector<std::string>{"room", "b", "violin", "violin", "", "b.JSON"}));
}

// Run alone in a fresh process (by the test below): the first save there.
TEST(ReplacingWriteChild, SavesOnce) {
  const char* where = std::getenv("VORN_TEST_REPLACING_WRITE");
  if (where == nullptr) GTEST_SKIP() << "run by ReplacingWrite.SystemCallsInOrder";
  // An old file is put there first, so the traced save replaces one.
  vorn_test::write_file(fs::path(where), "old");
  ASSERT_TRUE(save::write_replacing(fs::path(where), writes(std::string(20000, 's'), 20000)));
}

// A fresh process is needed for the part file's counter to start at 1 and for the log to hold a
// single save.
TEST(ReplacingWrite, SystemCallsInOrder) {
  TempFolder dir;
  const fs::path jam = dir / "Jam.vornsong";
  const fs::path log = dir / "strace.log";
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ASSERT_TRUE(vorn_test::shell("VORN_TEST_REPLACING_WRITE=" + vorn_test::quoted(jam) +
                               " strace -f -qq -o " + vorn_test::quoted(log) +
                               " -e trace=openat,write,fsync,rename " + vorn_test::quoted(self) +
                               " --gtest_filter=ReplacingWriteChild.SavesOnce >/dev/null"));
  const std::string trace = read_file(log);
  // The first part file of the process is counter 1, made exclusively.
  const std::string part_open = "/.Jam.vornsong.";
  const std::size_t open = trace.find(part_open);
  ASSERT_NE(open, std::string::npos) << trace;
  const std::size_t line_end = trace.find('\n', open);
  const std::string open_line = trace.substr(open, line_end - open);
  // O_EXCL makes the open fail if the name exists, which is what protects a stray file.
  EXPECT_NE(open_line.find(".1.part\", O_WRONLY|O_CREAT|O_EXCL|O_CLOEXEC, 0666)"), std::string::npos) << open_line;
  const std::size_t fsync_file = trace.find("fsync(", line_end);
  const std::size_t rename = trace.find("rename(", line_end);
  // The quote right after the path picks the open of the folder itself, not of a file in it. If no
  // rename was found, this search finds nothing either, and the asserts below report it.
  const std::size_t folder = trace.find(dir.path.string() + "\", O_RDONLY", rename);
  ASSERT_NE(fsync_file, std::string::npos) << trace;
  ASSERT_NE(rename, std::string::npos) << trace;
  ASSERT_NE(folder, std::string::npos) << trace;
  // The data must reach the disk before the rename, or a power loss could leave the destination's
  // name on an incomplete file.
  EXPECT_LT(fsync_file, rename);
  EXPECT_NE(trace.substr(folder, trace.find('\n', folder) - folder).find("O_DIRECTORY"), std::string::npos);
  // The rename changes the folder, so the folder is synced after it to make the new entry last.
  EXPECT_NE(trace.find("fsync(", folder), std::string::npos) << trace;
  EXPECT_EQ(read_file(jam), std::string(20000, 's'));
}

}  // namespace
