/*
 * Tests for the version history kept beside each song, run against real files in a temporary
 * folder. The lower-level tests call the history functions directly to name, append, scan and
 * prune version files. The later ones go through an opened song list, where a checkpoint comes
 * first, the write of current-loop.json second and the rename from pending to kept last. That
 * order lets a pending version be told apart from the loop and reported as an interrupted save. A
 * fixed clock makes the version ids predictable.
 */
#include "native-window/src/songs/history.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "native-window/src/songs/songs.h"
#include "native-window/tests/songs/fixture.h"

namespace {

using namespace songs_test;
namespace history = vorn_native_window::songs::history;
using songs::Songs;
using vorn_test::TempFolder;

std::vector<std::uint64_t> times(const std::vector<history::Version>& versions) {
  std::vector<std::uint64_t> out;
  for (const auto& v : versions) out.push_back(v.at);
  return out;
}

// The same names are checked twice, first by the name parser alone and then as files in a scanned
// folder, so both must agree on what is a version. A leading zero, a sign, an empty number or a
// value one past 8640000000000000 disqualifies a name.
TEST(SongHistory, OnlyPlainVersionNamesCount) {
  struct Case {
    const char* name;
    bool counts;
  };
  const Case cases[] = {{"v-123.json", true},         {"v-0.json", true},
                        {"v-123.pending", true},      {"v-8640000000000000.json", true},
                        {"v-8640000000000001.json", false}, {"v-0123.json", false},
                        {"v-+5.json", false},         {"v-123.txt", false},
                        {"v-.json", false},           {"x-1.json", false}};
  for (const Case& c : cases) EXPECT_EQ(history::version_name(c.name).has_value(), c.counts) << c.name;
  TempFolder dir;
  for (const Case& c : cases) vorn_test::write_file(dir / c.name, "{}");
  // The name is valid but it belongs to a directory, and 5 must be absent from the scan below.
  fs::create_directory(dir / "v-5.json");
  auto scanned = history::scan(dir.path);
  ASSERT_TRUE(scanned);
  // The scan gives the highest time first. 123 appears twice because v-123.json and v-123.pending
  // are separate versions with the same time.
  EXPECT_EQ(times(*scanned), (std::vector<std::uint64_t>{8640000000000000, 123, 123, 0}));
}

// The times run from 600000 to 601900 in steps of 100. Pruning keeps the six newest (i = 14 to 19)
// and the three oldest (i = 0 to 2), and the rescan shows that the other eleven files have left
// the disk.
TEST(SongHistory, TwentyVersionsInOneMinuteKeepNine) {
  TempFolder dir;
  std::vector<history::Version> versions;
  for (std::uint64_t i = 0; i < 20; ++i) {
    ASSERT_TRUE(history::append(versions, dir.path, "{\"n\":" + std::to_string(i) + "}", 600000 + i * 100, false));
  }
  ASSERT_TRUE(history::prune(versions));
  auto left = history::scan(dir.path).value();
  EXPECT_EQ(times(left), (std::vector<std::uint64_t>{601900, 601800, 601700, 601600, 601500, 601400, 600200, 600100,
                                                     600000}));
}

TEST(SongHistory, AVersionOverTheSizeBudgetGoesEvenAmongTheNewest) {
  TempFolder dir;
  std::vector<history::Version> versions;
  ASSERT_TRUE(history::append(versions, dir.path, "{}", 1000, false));
  ASSERT_TRUE(history::append(versions, dir.path, "{}", 2000, false));
  // The list is newest first, so front() is the version at 2000. Only the size in memory is
  // changed; prune judges by that figure, and no huge file has to be written.
  versions.front().size = history::kept_bytes + 1;  // as a huge file would scan
  ASSERT_TRUE(history::prune(versions));
  EXPECT_EQ(times(history::scan(dir.path).value()), (std::vector<std::uint64_t>{1000}));
}

TEST(SongHistory, SavesInOneMillisecondAreOneApartAndSavedAtAloneAddsNothing) {
  FixedClock clock(5000);
  TempFolder dir;
  auto list = Songs::open(dir.path).value();
  const std::string id = list.index().current;
  // Plays the part of a full save: checkpoint, write the loop, then turn the pending file into a
  // kept one. An empty result from checkpoint means there was nothing new to keep, so there is no
  // rename.
  auto commit = [&](const Value& doc) {
    const std::string bytes = json::dump(doc);
    auto pending = history::checkpoint(dir.path, std::string_view(bytes));
    ASSERT_TRUE(pending) << pending.error();
    vorn_test::write_file(dir / "current-loop.json", bytes);
    if (*pending) {
      // replace_extension changes the path it is called on, so it works on a copy and leaves the
      // source path of the rename as it was.
      fs::path kept = (*pending)->path;
      fs::rename((*pending)->path, kept.replace_extension(".json"));
    }
  };
  commit(song(60, 1));
  commit(song(61, 2));
  commit(song(61, 3));  // only "savedAt" differs
  auto versions = list.versions(id).value();
  ASSERT_EQ(versions.size(), 2u);
  // The clock stands still at 5000, so the second version takes 5001 to keep its id distinct.
  EXPECT_EQ(versions[0].at, versions[1].at + 1);
  EXPECT_FALSE(versions[0].pending);
  // The newest version is what the song holds now, so the page does not see it.
  auto shown = list.version_history(id).value();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].dump(), "{\"id\":\"5000\",\"savedAt\":5000,\"recovered\":false}");
}

TEST(SongHistory, APendingVersionThatNeverReachedTheLoopIsAnInterruptedSave) {
  FixedClock clock(7000);
  TempFolder dir;
  auto list = Songs::open(dir.path).value();
  const std::string id = list.index().current;
  // Asking for versions must not create the history folder.
  EXPECT_EQ(list.versions(id).value().size(), 0u);
  EXPECT_FALSE(fs::exists(dir / "songs" / "history"));
  put(dir / "current-loop.json", song(60));
  const std::string next = json::dump(song(61));
  // The loop already holds song 60, so this one checkpoint keeps that content at 7000 and the
  // incoming song 61 at 7001. Only 7001 is shown below, since 7000 equals the loop.
  ASSERT_TRUE(history::checkpoint(dir.path, std::string_view(next)));
  EXPECT_TRUE(history::interrupted(dir.path));
  auto shown = list.version_history(id).value();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].dump(), "{\"id\":\"7001\",\"savedAt\":7001,\"recovered\":true}");
  // Once the loop holds the pending bytes the save counts as having arrived, even though the file
  // is still named pending.
  vorn_test::write_file(dir / "current-loop.json", next);
  EXPECT_FALSE(history::interrupted(dir.path));
}

TEST(SongHistory, RestoringAVersionCountsItsMissingTakes) {
  FixedClock clock(9000);
  TempFolder dir;
  auto list = Songs::open(dir.path).value();
  const std::string id = list.index().current;
  ASSERT_TRUE(list.rename(id, "Tune"));
  Value doc = song(60);
  const std::string hash(64, 'a');
  json::set(doc, "drums", json::parse(R"({"samples":[{"hash":")" + hash + R"("},{"hash":"short"}]})").value());
  vorn_test::write_file(dir / "audio" / "there.wav", "RIFF");
  // Expected count 1: "there" has a file, "gone" is named twice but counted once, and "bad id" is
  // not a valid id and is left out.
  EXPECT_EQ(history::missing_audio(dir.path, json::parse(R"({"layers":[{"audio":{"id":"there"}},
      {"audio":{"id":"gone"}},{"audio":{"id":"gone"}},{"audio":{"id":"bad id"}}]})").value()),
            1u);
  // The 64-character hash has no file and counts as missing, while "short" is not a hash and is
  // ignored.
  EXPECT_EQ(history::missing_audio(dir.path, doc), 1u);
  put(dir / "current-loop.json", song(61));
  const std::string bytes = json::dump(song(62));
  ASSERT_TRUE(history::checkpoint(dir.path, std::string_view(bytes)));
  auto versions = list.versions(id).value();
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_EQ(list.restore_version(id, std::nullopt, "1").error(),
            "That version is no longer available. Reopen Version history.");
  // Restoring makes a new song from the version, named after the original, and leaves the open
  // song as it is.
  auto restored = list.restore_version(id, std::nullopt, std::to_string(versions[0].at));
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ(restored->missing_audio, 0u);
  EXPECT_EQ(pitch_of(load(list.song_file(restored->id))), 62);
  EXPECT_EQ(list.index().find(restored->id)->name, "Tune restored");
  EXPECT_EQ(list.index().current, id);
}

TEST(SongHistory, MalformedIdsAndFoldersAreRefused) {
  TempFolder dir;
  EXPECT_EQ(history::directory(dir.path, "bad id", true).error(), "Invalid song id.");
  // A plain file now stands where the history folder should be, so a valid song id is refused as
  // well.
  vorn_test::write_file(dir / "songs" / "history", "");
  EXPECT_EQ(history::directory(dir.path, "song-a", true).error(),
            "The version history folder is not a regular folder.");
}

}  // namespace
