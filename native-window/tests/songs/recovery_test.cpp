/*
 * Tests for what opening the song list does when an earlier run stopped partway through a switch
 * from "song-a" to "song-b". Each test writes an index with a recorded step, lays out song files
 * as they would stand at that point, and calls Songs::open. Recovery then finishes the switch or
 * rolls it back by looking at the step and at what current-loop.json holds. Music that matches
 * neither song is set aside in songs/cleared under a name that ends in the clock's time.
 */
#include <gtest/gtest.h>

#include "native-window/src/songs/songs.h"
#include "native-window/tests/songs/fixture.h"

namespace {

using namespace songs_test;
using songs::OpeningStep;
using songs::Songs;
using vorn_test::TempFolder;

// Songs "song-a" (open, unless a switch is recorded) and "song-b".
void write_index(const fs::path& data, std::optional<OpeningStep> step, bool from_empty = false,
                 bool list_b = true) {
  // The entries are built by hand to give full control over the recorded step. With list_b false
  // the target of the switch is not in the list at all.
  songs::Index index;
  index.current = "song-a";
  index.songs.push_back({"song-a", std::nullopt, 1, 1, std::nullopt});
  if (list_b) index.songs.push_back({"song-b", std::nullopt, 2, 2, std::nullopt});
  if (step) index.opening = songs::Opening{"song-a", "song-b", from_empty, *step};
  ASSERT_TRUE(Songs::write_index(data, index));
}

fs::path file_of(const TempFolder& dir, std::string_view id) { return dir / "songs" / (std::string(id) + ".json"); }

std::vector<std::string> cleared(const TempFolder& dir) { return names_in(dir / "songs" / "cleared"); }

TEST(SongRecovery, SwitchesCutShortBeforeLoadingAreRolledBack) {
  // Both steps must end in the same state, although the open music lies in a different place in
  // each: still in current-loop.json for prepared, already in song-a's own file for swapped.
  for (OpeningStep step : {OpeningStep::prepared, OpeningStep::swapped}) {
    FixedClock clock;
    TempFolder dir;
    write_index(dir.path, step);
    if (step == OpeningStep::swapped) {
      put(file_of(dir, "song-a"), song(60));  // current-loop.json moved into a's file
    } else {
      put(dir / "current-loop.json", song(60));
    }
    put(file_of(dir, "song-b"), song(61));
    auto list = Songs::open(dir.path);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ(list->index().current, "song-a");
    EXPECT_FALSE(list->index().opening);
    EXPECT_EQ(pitch_of(load(dir / "current-loop.json")), 60);
    // The open song's music lives in current-loop.json alone, so its own file must be gone after
    // the rollback.
    EXPECT_FALSE(fs::exists(file_of(dir, "song-a")));
    EXPECT_EQ(pitch_of(load(file_of(dir, "song-b"))), 61);
  }
}

TEST(SongRecovery, ALoadingSwitchIsDecidedByWhatCurrentLoopHolds) {
  FixedClock clock(42);
  {
    // The session saved the target already (apart from "savedAt"): commit.
    TempFolder dir;
    write_index(dir.path, OpeningStep::loading);
    put(file_of(dir, "song-a"), song(60));
    put(file_of(dir, "song-b"), song(61, 1));
    // The second argument changes only "savedAt", so this loop still counts as the same song as
    // song-b's file. The switch is therefore committed and song-b's own file is removed as
    // redundant.
    put(dir / "current-loop.json", song(61, 2));
    auto list = Songs::open(dir.path).value();
    EXPECT_EQ(list.index().current, "song-b");
    EXPECT_FALSE(fs::exists(file_of(dir, "song-b")));
    EXPECT_EQ(pitch_of(load(file_of(dir, "song-a"))), 60);
  }
  {
    // Neither side: it is kept as "interrupted" and the switch rolled back.
    TempFolder dir;
    write_index(dir.path, OpeningStep::loading);
    put(file_of(dir, "song-a"), song(60));
    put(file_of(dir, "song-b"), song(61));
    put(dir / "current-loop.json", song(77));
    auto list = Songs::open(dir.path).value();
    EXPECT_EQ(list.index().current, "song-a");
    // The suffix 42 is the fixed clock's time. Song 77 matches neither side, so it is saved here
    // before song-a's music goes back into the loop.
    EXPECT_EQ(cleared(dir), std::vector<std::string>{"interrupted-42.json"});
    EXPECT_EQ(pitch_of(load(dir / "songs" / "cleared" / "interrupted-42.json")), 77);
    EXPECT_EQ(pitch_of(load(dir / "current-loop.json")), 60);
  }
}

TEST(SongRecovery, ALoadedSwitchWhoseTargetIsGoneIsRolledBack) {
  FixedClock clock;
  TempFolder dir;
  // The step says loaded, but song-b is neither listed nor on disk and there is no loop. Song-a's
  // file is the only music left and becomes the loop again.
  write_index(dir.path, OpeningStep::loaded, false, false);
  put(file_of(dir, "song-a"), song(60));
  auto list = Songs::open(dir.path).value();
  EXPECT_EQ(list.index().current, "song-a");
  EXPECT_EQ(pitch_of(load(dir / "current-loop.json")), 60);
}

TEST(SongRecovery, AnUnsteppedSwitchKeepsTheOpenContentWithItsOwner) {
  FixedClock clock(9);
  {
    TempFolder dir;
    // A switch may be recorded with no step at all. When it did not start from an empty song, what
    // the loop holds belongs to song-a, so the switch is dropped and song 60 stays open.
    write_index(dir.path, OpeningStep::none);
    put(dir / "current-loop.json", song(60));
    put(file_of(dir, "song-b"), song(61));
    auto list = Songs::open(dir.path).value();
    EXPECT_EQ(list.index().current, "song-a");
    EXPECT_FALSE(list.index().opening);
    EXPECT_EQ(pitch_of(load(dir / "current-loop.json")), 60);
  }
  {
    // From an empty song: the target's file becomes the open content.
    TempFolder dir;
    // Here the record says song-a was empty, so song 70 in the loop is not taken as its content.
    // It is set aside, song-b's file moves into the loop and song-b becomes the open song.
    write_index(dir.path, OpeningStep::none, true);
    put(dir / "current-loop.json", song(70));
    put(file_of(dir, "song-b"), song(61));
    auto list = Songs::open(dir.path).value();
    EXPECT_EQ(list.index().current, "song-b");
    EXPECT_EQ(pitch_of(load(dir / "current-loop.json")), 61);
    EXPECT_EQ(cleared(dir), std::vector<std::string>{"interrupted-9.json"});
    EXPECT_FALSE(fs::exists(file_of(dir, "song-b")));
  }
}

// No switch is recorded in these cases. The open song has a file of its own, perhaps beside a
// loop, and opening must end with current-loop.json as its single place.
TEST(SongRecovery, TheOpenSongEndsWithOneHome) {
  FixedClock clock(3);
  struct Case {
    std::optional<int> loop;
    int own;
    int expect_loop;
    std::vector<std::string> aside;
  };
  const Case cases[] = {
      {60, 60, 60, {}},                          // same song: the extra file goes
      {60, 61, 60, {"superseded-3.json"}},       // different: kept aside
      {std::nullopt, 61, 61, {}},                // no loop: the file becomes it
  };
  // The clock stays at 3 throughout, so each case gets its own folder and the names in cleared
  // cannot meet.
  for (const Case& c : cases) {
    TempFolder dir;
    write_index(dir.path, std::nullopt);
    if (c.loop) put(dir / "current-loop.json", song(*c.loop));
    put(file_of(dir, "song-a"), song(c.own));
    ASSERT_TRUE(Songs::open(dir.path));
    EXPECT_FALSE(fs::exists(file_of(dir, "song-a")));
    EXPECT_EQ(pitch_of(load(dir / "current-loop.json")), c.expect_loop);
    EXPECT_EQ(cleared(dir), c.aside);
  }
}

TEST(SongRecovery, AnOversizedSongFileIsSetAsideNeverDeleted) {
  FixedClock clock(4);
  TempFolder dir;
  write_index(dir.path, std::nullopt);
  put(dir / "current-loop.json", song(60));
  // The same music padded past the song limit cannot be read, so it cannot
  // be called the same song.
  Value big = song(60);
  // The pad is 17 * 1048576 = 17825792 characters, which puts the file above the song limit.
  json::set(big, "pad", Value(std::string(17u << 20, 'p')));
  put(file_of(dir, "song-a"), big);
  ASSERT_TRUE(Songs::open(dir.path));
  EXPECT_EQ(cleared(dir), std::vector<std::string>{"superseded-4.json"});
  // The size shows that the whole file was moved, without cutting it down.
  EXPECT_GT(fs::file_size(dir / "songs" / "cleared" / "superseded-4.json"), songs::song_limit);
}

TEST(SongRecovery, ALinkedCurrentLoopStopsRecoveryWhereItMustBeRead) {
  TempFolder dir;
  // The loading step can be decided only by reading the loop, so recovery has to look at the file.
  // The link leads to a valid song and is still refused.
  write_index(dir.path, OpeningStep::loading);
  put(dir / "elsewhere.json", song(60));
  fs::create_symlink(dir / "elsewhere.json", dir / "current-loop.json");
  EXPECT_EQ(Songs::open(dir.path).error(), (dir / "current-loop.json").string() + " is not a regular file.");
}

}  // namespace
