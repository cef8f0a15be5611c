/*
 * Checks the walk that lists an instrument's files and the listing of instrument folders. Real
 * files and folders are made in a temporary folder, then the results are compared as sorted lists
 * with sizes and times. Both listings stop at a fixed maximum and come back empty for a folder
 * that does not exist.
 */
#include "instrument/src/library/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "instrument/tests/library/support.h"

namespace vorn_instrument::library {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Found,
// outside the unnamed one.
void PrintTo(const Found& f, std::ostream* out) {
  *out << "Found{" << f.path << ", " << f.bytes << ", " << static_cast<std::uint64_t>(f.modified) << "}";
}

namespace {

namespace fs = std::filesystem;

std::vector<std::string> paths(const std::vector<Found>& found) {
  std::vector<std::string> out;
  for (const Found& f : found) out.push_back(f.path);
  return out;
}

// Left out are hidden names, anything below a hidden folder, links, the pipe, and a/b/c/d/x.wav,
// which has five parts.
TEST(Walk, KeepsRealFilesUpToFourPartsDeep) {
  test::TempFolder t;
  for (const char* name : {"definition.json", ".DS_Store", "old.txt~", "zones/c4.wav", "x.tmp",
                           ".definition.json.vorn-1-0.tmp", ".git/config", "a/b/c/x.wav", "a/b/c/d/x.wav", "a/.h/y.wav"}) {
    test::write_file(t / name, "1234");
  }
  fs::create_symlink(t / "zones/c4.wav", t / "link.wav");
  fs::create_directory_symlink(t / "zones", t / "linked");
  ::mkfifo((t / "pipe").c_str(), 0600);
  // The byte 0xFF is not valid UTF-8; the reported path has U+FFFD (EF BF BD) in its place.
  test::write_file(t / "zones/\xff.wav", "");
  EXPECT_EQ(paths(walk(t.path)),
            (std::vector<std::string>{"a/b/c/x.wav", "definition.json", "zones/c4.wav", "zones/\xEF\xBF\xBD.wav"}));
  EXPECT_TRUE(walk(t / "none").empty());
}

TEST(Walk, RecordsSizeAndTimeAndSortsThem) {
  test::TempFolder t;
  test::write_file(t / "b.wav", "12345");
  test::write_file(t / "a.wav", "");
  test::write_file(t / "old.wav", "");
  // utimensat takes the access time first and the modification time second. The second one is
  // expected back in nanoseconds, as 1700000000123456789.
  const timespec times[2] = {{1, 0}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "b.wav").c_str(), times, 0), 0);
  // Five seconds before 1970, which is reported as 0.
  const timespec before_epoch[2] = {{1, 0}, {-5, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "old.wav").c_str(), before_epoch, 0), 0);
  const std::vector<Found> found = walk(t.path);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].path, "a.wav");
  EXPECT_EQ(found[1], (Found{"b.wav", 5, static_cast<Nanoseconds>(1700000000) * 1000000000u + 123456789u}));
  EXPECT_EQ(found[2], (Found{"old.wav", 0, 0}));
  EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
  // Order is by path, then size, then time: with equal paths, size 1 comes before size 2 even
  // though its time is later.
  EXPECT_TRUE((Found{"a", 2, 0} < Found{"a", 2, 1}));
  EXPECT_TRUE((Found{"a", 1, 9} < Found{"a", 2, 0}));
}

TEST(Walk, StopsAt4096Files) {
  test::TempFolder t;
  // Four files more than the limit of 4096, so the walk has to stop early.
  for (int i = 0; i < 4100; ++i) {
    std::FILE* f = std::fopen((t / ("f" + std::to_string(i))).c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  EXPECT_EQ(walk(t.path).size(), max_walked_files);
}

TEST(InstrumentFolders, ListsTheFirst256FoldersByName) {
  test::TempFolder t;
  for (int i = 0; i < 300; ++i) {
    char name[16];
    // Counts down from i299 to i000, so the order of creation differs from the order by name.
    std::snprintf(name, sizeof name, "i%03d", 299 - i);
    fs::create_directory(t / name);
  }
  fs::create_directory(t / ".hidden");
  test::write_file(t / "a-file", "");
  fs::create_directory_symlink(t / "i000", t / "a-link");
  const std::vector<InstrumentFolder> folders = instrument_folders(t.path);
  ASSERT_EQ(folders.size(), max_instrument_folders);
  EXPECT_EQ(folders[0], (InstrumentFolder{"a-link", t / "a-link"}));
  EXPECT_EQ(folders[1], (InstrumentFolder{"i000", t / "i000"}));
  // The linked folder counts towards the 256 and sorts first, which leaves 255 places: i000 to
  // i254. The hidden folder and the plain file take none.
  EXPECT_EQ(folders.back().name, "i254");
  EXPECT_TRUE(instrument_folders(t / "none").empty());
}

}  // namespace
}  // namespace vorn_instrument::library
