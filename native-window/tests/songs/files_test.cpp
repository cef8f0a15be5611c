/*
 * Checks the file helpers under the song list: how they read, move, write and set aside song
 * files, and how two files are judged to hold the same song. The tests use real files in a
 * temporary folder, and a fixed clock where a name or a result depends on the time. A thread
 * through them is that a missing file is an ordinary answer, such as false or an empty value,
 * while a file of the wrong kind or size is an error that names its path.
 */
#include "native-window/src/songs/files.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "native-window/src/songs/identity.h"
#include "native-window/tests/songs/fixture.h"
#include "test-support/src/hostile_files.h"

namespace {

using namespace songs_test;
using vorn_test::TempFolder;

// Looks for the dot in front and the ".tmp" at the end, not for one exact name, as the writer
// chooses the middle part itself.
bool any_temporary(const fs::path& folder) {
  for (const std::string& name : names_in(folder)) {
    if (name.starts_with('.') && name.ends_with(".tmp")) return true;
  }
  return false;
}

TEST(SongFiles, RegularRefusesWhatIsNotAPlainFile) {
  TempFolder dir;
  vorn_test::write_file(dir / "plain.json", "{}");
  fs::create_directory(dir / "folder");
  // The link points at a plain file and is still refused, so the check must look at the link
  // itself and not follow it.
  fs::create_symlink(dir / "plain.json", dir / "link.json");
  EXPECT_EQ(songs::regular(dir / "missing.json"), false);
  EXPECT_EQ(songs::regular(dir / "plain.json"), true);
  EXPECT_EQ(songs::regular(dir / "folder").error(), (dir / "folder").string() + " is not a regular file.");
  EXPECT_EQ(songs::regular(dir / "link.json").error(), (dir / "link.json").string() + " is not a regular file.");
}

TEST(SongFiles, ReadJsonCapsTheBytesItReads) {
  TempFolder dir;
  // The wrapping `{"a":"` and `"}` takes 8 bytes, so 92 letters make 100. A limit of 100 must
  // accept the file and 99 refuse it.
  const std::string body = "{\"a\":\"" + std::string(100 - 8, 'x') + "\"}";
  ASSERT_EQ(body.size(), 100u);
  vorn_test::write_file(dir / "at.json", body);
  EXPECT_TRUE(songs::read_json(dir / "at.json", 100).has_value());
  EXPECT_EQ(songs::read_json(dir / "at.json", 99).error(), (dir / "at.json").string() + " is too large.");
  vorn_test::write_file(dir / "open.json", "{");
  auto broken = songs::read_json(dir / "open.json", 100);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with((dir / "open.json").string() + " could not be read: ")) << broken.error();
  EXPECT_EQ(songs::read_json(dir / "none.json", 100).value(), std::nullopt);
}

TEST(SongFiles, HostileFilesAnswerAtOnce) {
  TempFolder dir;
  for (auto kind : vorn_test::hostile_kinds) {
    SCOPED_TRACE(vorn_test::hostile_name(kind));
    const fs::path file = dir / "index.json";
    ASSERT_TRUE(vorn_test::place_hostile(file, kind));
    auto read = songs::read_json(file, songs::index_limit);
    ASSERT_FALSE(read);
    // The huge file is a regular one, so it passes the check of its kind and has to be stopped by
    // its size; the other kinds fail before that.
    if (kind == vorn_test::Hostile::gigabyte) {
      EXPECT_EQ(read.error(), file.string() + " is too large.");
    } else {
      EXPECT_EQ(read.error(), file.string() + " is not a regular file.");
    }
    // A file that cannot be read is not even the same song as itself.
    EXPECT_FALSE(songs::same_song(file, file));
  }
}

TEST(SongFiles, MoveFileWithoutASourceTouchesNothing) {
  TempFolder dir;
  // The answer is false, not an error, and the target's folder must not be made on the way. With a
  // source, the move replaces a file already at the target.
  EXPECT_EQ(songs::move_file(dir / "gone.json", dir / "new" / "place.json"), false);
  EXPECT_FALSE(fs::exists(dir / "new"));
  vorn_test::write_file(dir / "a.json", "1");
  vorn_test::write_file(dir / "deep" / "b.json", "2");
  EXPECT_EQ(songs::move_file(dir / "a.json", dir / "deep" / "b.json"), true);
  EXPECT_EQ(vorn_test::read_file(dir / "deep" / "b.json"), "1");
}

TEST(SongFiles, WriteAtomicMakesItsFolderAndLeavesNoTemporaryOnFailure) {
  TempFolder dir;
  ASSERT_TRUE(songs::write_atomic(dir / "x" / "y" / "song.json", "{}"));
  EXPECT_EQ(vorn_test::read_file(dir / "x" / "y" / "song.json"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x" / "y" / "song.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder in the target's place makes the rename fail.
  fs::create_directories(dir / "x" / "taken.json" / "inside");
  EXPECT_FALSE(songs::write_atomic(dir / "x" / "taken.json", "{}"));
  EXPECT_FALSE(any_temporary(dir / "x"));
  EXPECT_EQ(songs::write_atomic("song.json", "{}").error(), "A song file has no folder.");
}

TEST(SongFiles, TimesBeforeNineteenSeventyAreZero) {
  FixedClock clock(-5000);
  EXPECT_EQ(songs::now_ms(), 0u);
  // The installed clock reads this variable at each call, so a new value counts at once.
  fixed_ms = 1234567;
  EXPECT_EQ(songs::now_ms(), 1234567u);
  EXPECT_EQ(songs::ms(std::nullopt), std::nullopt);
  // A time before 1970 becomes an empty value here, whereas `now_ms` turns it into 0.
  EXPECT_EQ(songs::ms(std::chrono::system_clock::time_point(std::chrono::milliseconds(-1))), std::nullopt);
}

TEST(SongFiles, TwoSetAsidesInOneMillisecondKeepBoth) {
  FixedClock clock(1000);
  TempFolder dir;
  for (int i = 0; i < 3; ++i) {
    vorn_test::write_file(dir / "songs" / "a.json", std::to_string(i));
    ASSERT_TRUE(songs::keep_aside(dir.path, dir / "songs" / "a.json", "aborted"));
  }
  // The first file gets the plain name and the next two get -2 and -3. In the sorted list the
  // plain name comes last, because '-' sorts before '.'.
  EXPECT_EQ(names_in(dir / "songs" / "cleared"),
            (std::vector<std::string>{"aborted-1000-2.json", "aborted-1000-3.json", "aborted-1000.json"}));
  EXPECT_EQ(vorn_test::read_file(dir / "songs" / "cleared" / "aborted-1000.json"), "0");
  EXPECT_TRUE(songs::keep_aside(dir.path, dir / "songs" / "missing.json", "aborted"));
}

TEST(SongFiles, LeftoverTemporariesMatchTheWritersPattern) {
  struct Case {
    const char* name;
    const char* owner;
    bool leftover;
  };
  // A leftover has a leading dot, the owner's name, two numbers and ".tmp". An empty owner accepts
  // any name; otherwise it must match, so the same file is a leftover for "current-loop" but not
  // for "settings".
  const Case cases[] = {
      {".index.json.123.1700000000000.tmp", "", true},
      {".current-loop.99.4.tmp", "current-loop", true},
      {".current-loop.99.4.tmp", "settings", false},
      {".settings.99.tmp", "settings", false},
      {".current-loop.x.4.tmp", "", false},
      {"current-loop.99.4.tmp", "", false},
      {".current-loop.99.4.json", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(songs::leftover_temporary(c.name, c.owner), c.leftover) << c.name;
}

TEST(SongIdentity, SavedAtMemberOrderAndSpacingDoNotMakeADifferentSong) {
  TempFolder dir;
  vorn_test::write_file(dir / "a.json", R"({"bpm":90,"layers":[1,2],"savedAt":5})");
  vorn_test::write_file(dir / "b.json", "{ \"layers\" : [1, 2],\n \"bpm\": 90, \"savedAt\": 77 }");
  vorn_test::write_file(dir / "c.json", R"({"bpm":91,"layers":[1,2]})");
  vorn_test::write_file(dir / "array.json", "[1,2]");
  vorn_test::write_file(dir / "number.json", "7");
  EXPECT_TRUE(songs::same_song(dir / "a.json", dir / "b.json"));
  EXPECT_FALSE(songs::same_song(dir / "a.json", dir / "c.json"));
  // Equal content is not enough: a document that is not an object is no song, even against itself.
  EXPECT_FALSE(songs::same_song(dir / "array.json", dir / "array.json"));
  EXPECT_FALSE(songs::same_song(dir / "number.json", dir / "number.json"));
  EXPECT_FALSE(songs::same_song(dir / "a.json", dir / "missing.json"));
}

TEST(SongIdentity, ASongFileOverTheLimitIsNeverTheSameSong) {
  TempFolder dir;
  // The wrapping adds 10 bytes to `song_limit` letters, so the file is just over the limit.
  // Comparing it with itself leaves its size as the reason for the answer.
  std::string big = "{\"pad\":\"" + std::string(songs::song_limit, 'x') + "\"}";
  vorn_test::write_file(dir / "big.json", big);
  EXPECT_FALSE(songs::same_song(dir / "big.json", dir / "big.json"));
}

TEST(SongIdentity, FirstTakeIsTheOldestTakeOrTheFileTime) {
  TempFolder dir;
  const fs::path file = dir / "current-loop.json";
  const auto real_ms = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  };
  // The real clock is needed here, since the file system stamps the take with it; the two readings
  // bracket that stamp.
  const std::uint64_t before = real_ms();
  vorn_test::write_file(dir / "audio" / "take-1.wav", "RIFF");
  const std::uint64_t after = real_ms();
  // One layer has a take on disk; the other two name takes that have no file, and they must not
  // spoil the guess.
  vorn_test::write_file(file, R"({"layers":[{"audio":{"id":"take-1"}},{"audio":{"id":"bad id"}},)"
                              R"({"audio":{"id":"gone"}}]})");
  // The song file was written long after its take.
  const timespec later[2] = {{4102444800, 0}, {4102444800, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  auto guess = songs::first_take_guess(dir.path, file);
  ASSERT_TRUE(guess);
  // The take's own time (file systems round it to their tick).
  EXPECT_GE(*guess + 1000, before);
  EXPECT_LE(*guess, after + 1000);
  vorn_test::write_file(file, R"({"layers":[]})");
  // Writing the file again has reset its time. With no takes to go by, the guess falls back to
  // this time: 4102444800 seconds, or 4102444800000 ms.
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
  EXPECT_EQ(songs::first_take_guess(dir.path, file), 4102444800000u);
  EXPECT_EQ(songs::first_take_guess(dir.path, dir / "missing.json"), std::nullopt);
}

}  // namespace
