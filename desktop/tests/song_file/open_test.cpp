// A song file is opened under the song list lock, so whatever stands where
// one was picked is refused at once: nothing there may hold the song list.
#include "desktop/src/song_file/open.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "desktop/src/song_file/song_file.h"
#include "test-support/src/hostile_files.h"
#include "test-support/src/temp_folder.h"

namespace song_file_open_test {

namespace fs = std::filesystem;
namespace open = vorn_desktop::song_file::open;
using vorn_test::Hostile;

TEST(SongFileOpen, SpecialFilesAreRefusedWithoutWaiting) {
  vorn_test::TempFolder dir;
  fs::create_directories(dir / "data");
  for (const Hostile kind : vorn_test::special_kinds) {
    SCOPED_TRACE(vorn_test::hostile_name(kind));
    const fs::path file = dir / "Jam.vornsong";
    ASSERT_TRUE(vorn_test::place_hostile(file, kind));
    auto store = vorn_desktop::song_file::store(dir / "data");
    const auto got =
        vorn_test::answered_within(std::chrono::seconds(60), file, [&] { return open::import(file, store); });
    ASSERT_TRUE(got) << "the open waited on the file";
    ASSERT_FALSE(*got);
    switch (kind) {
      case Hostile::gigabyte: EXPECT_TRUE(got->error().starts_with("This file c")) << got->error(); break;
      case Hostile::socket:
        EXPECT_EQ(got->error(), "This file couldn't be opened: No such device or address (os error 6).");
        break;
      default: EXPECT_EQ(got->error(), "This file couldn't be opened: not a regular file."); break;
    }
  }
}

}  // namespace song_file_open_test
