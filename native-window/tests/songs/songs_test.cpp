/*
 * Tests for the song list as a whole: first start, rebuilding a damaged index, names, trash,
 * copies and switching the open song. Songs::open takes a lock that lasts as long as the returned
 * object, so a test that opens the same folder twice must first let the earlier list go. The open
 * song's music lives in current-loop.json and other songs have their own files, which is why
 * switching and deleting move files as well as entries. A scripted engine stands in for the
 * session that captures, saves and loads music. A fixed clock makes ids, times and set-aside names
 * exact.
 */
#include "native-window/src/songs/songs.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "native-window/tests/songs/fixture.h"
#include "test-support/src/hostile_files.h"

namespace {

using namespace songs_test;
using songs::Songs;
using vorn_test::TempFolder;

std::string hex(std::uint64_t v) {
  // A 64-bit value needs at most 16 hex digits and a terminator, so 24 characters are enough.
  char text[24];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

// Exit status of `flock -n <file> true`: 1 while someone holds the lock.
int flock_status(const fs::path& file) {
  const std::string command = "flock -n " + vorn_test::quoted(file) + " true";
  const int status = std::system(command.c_str());
  // The result of system() is a wait status and has to be unpacked before it is an exit code. A
  // command that did not exit normally gives -1, which matches neither value the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SongList, AFirstStartWritesOneEmptySongAndHoldsTheLock) {
  FixedClock clock;
  TempFolder dir;
  {
    auto list = Songs::open(dir.path);
    ASSERT_TRUE(list) << list.error();
    // An id is "song-", the time in hex and a counter that starts at 0.
    const std::string id = "song-" + hex(static_cast<std::uint64_t>(fixed_ms.load())) + "-0";
    const std::string text = vorn_test::read_file(dir / "songs" / "index.json");
    EXPECT_EQ(text, "{\n  \"version\": 1,\n  \"current\": \"" + id + "\",\n  \"songs\": [\n    {\n      \"id\": \"" + id +
                        "\",\n      \"name\": null,\n      \"created\": 1700000000000,\n      \"modified\": "
                        "1700000000000,\n      \"firstTake\": null\n    }\n  ],\n  \"trash\": [],\n  \"opening\": null\n}");
    EXPECT_EQ(flock_status(dir / "songs" / "index.lock"), 1);
    // The lock also keeps out a second list within the same process, so the refusal can be tested
    // without starting another one.
    auto second = Songs::open(dir.path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              "The song list is open in another VORN: lock acquisition failed because the operation would block");
    EXPECT_EQ(list->published().recording_song(), id);
  }
  EXPECT_EQ(flock_status(dir / "songs" / "index.lock"), 0);
  // The file outlives the lock. Deleting a lock file on release would let two processes lock two
  // different files under the same name.
  EXPECT_TRUE(fs::exists(dir / "songs" / "index.lock"));
}

TEST(SongList, AnExistingLoopGivesTheFirstSongItsFileTime) {
  FixedClock clock;
  TempFolder dir;
  put(dir / "current-loop.json", song(60));
  // 1600000000 seconds and 250000000 nanoseconds make 1600000000250 milliseconds. The expected
  // value thus checks that the fraction is kept and not rounded to a second.
  const timespec when[2] = {{1600000000, 250000000}, {1600000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "current-loop.json").c_str(), when, 0), 0);
  auto list = Songs::open(dir.path);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->index().songs.at(0).modified, 1600000000250u);
  EXPECT_EQ(list->index().songs.at(0).created, 1600000000250u);
}

TEST(SongList, ALinkInPlaceOfTheLockOrTheLoopRefusesToOpen) {
  TempFolder dir;
  fs::create_directories(dir / "songs");
  vorn_test::write_file(dir / "elsewhere", "");
  // The link leads to an ordinary file, so it is the link itself that is refused and not its
  // target.
  fs::create_symlink(dir / "elsewhere", dir / "songs" / "index.lock");
  EXPECT_EQ(Songs::open(dir.path).error(), "The song list lock is a symbolic link.");
  // The first link has to go, or the lock would fail again before the loop is looked at.
  fs::remove(dir / "songs" / "index.lock");
  fs::create_symlink(dir / "elsewhere", dir / "current-loop.json");
  EXPECT_EQ(Songs::open(dir.path).error(), (dir / "current-loop.json").string() + " is not a regular file.");
}

// Each case builds a real list with an open, a listed and a trashed song, damages the index, and
// opens the folder again. The rebuilt list has to come from the song files, with names only where
// the damaged index can still be parsed.
TEST(SongList, ADamagedIndexIsKeptAsideAndTheListMadeAgainFromTheSongFiles) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path&)> place;
    bool keeps_names;
  };
  // Makes a placer that writes fixed bytes over the index. It returns true because a placer
  // reports whether it could set up its case, and the test asserts on that.
  auto bytes = [](std::string text) {
    return [text = std::move(text)](const fs::path& file) {
      vorn_test::write_file(file, text);
      return true;
    };
  };
  std::vector<Case> cases = {
      {"top_level_array", bytes("[1,2,3]"), false},
      {"truncated", bytes(R"({"version": 1, "current": "so)"), false},
      {"garbage", bytes(std::string("\0garbage", 8)), false},
      {"over_four_mebibytes", bytes("{\"pad\": \"" + std::string(5u << 20, 'x') + "\"}"), false},
      {"deep", bytes(std::string(100000, '[')), false},
      {"string_version", nullptr, true},
      {"no_version", nullptr, true},
      {"open_song_not_listed", nullptr, true},
  };
  for (const vorn_test::Hostile kind : vorn_test::hostile_kinds) {
    cases.push_back({vorn_test::hostile_name(kind).data(),
                     [kind](const fs::path& file) { return vorn_test::place_hostile(file, kind); }, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixedClock clock;
    TempFolder dir;
    std::string open_id, named, trashed;
    {
      // The list lives only within this block. Leaving it releases the lock, without which the
      // open further down would be refused.
      auto list = Songs::open(dir.path).value();
      open_id = list.index().current;
      ASSERT_TRUE(list.rename(open_id, "Open one"));
      // Each advance gives the next song a later created time, so the order of the rebuilt list
      // can be checked.
      clock.advance(10);
      named = list.adopt(song(62), "Second").value();
      clock.advance(10);
      trashed = list.adopt(song(64), "Gone").value();
      ASSERT_TRUE(list.delete_entry(trashed));
    }
    // The open song needs music on disk to be found again, since its entry has no file of its own
    // under songs.
    put(dir / "current-loop.json", song(60));
    const fs::path index = dir / "songs" / "index.json";
    if (c.place) {
      ASSERT_TRUE(c.place(index));
    } else {
      Value damaged = json::parse(vorn_test::read_file(index)).value();
      if (std::string_view(c.name) == "string_version") damaged["version"] = "2";
      if (std::string_view(c.name) == "no_version") damaged.erase("version");
      if (std::string_view(c.name) == "open_song_not_listed") damaged["current"] = "song-elsewhere";
      put(index, damaged);
    }

    auto list = Songs::open(dir.path);
    ASSERT_TRUE(list) << list.error();
    ASSERT_TRUE(list->rebuilt());
    EXPECT_TRUE(list->rebuilt()->ends_with(
        " It is kept in songs/cleared, and the list was made again from the song files."))
        << *list->rebuilt();
    const auto cleared = names_in(dir / "songs" / "cleared");
    // Only the damaged index was set aside. A second name here would mean that a song file had
    // been taken for a leftover.
    ASSERT_EQ(cleared.size(), 1u);
    EXPECT_TRUE(cleared[0].starts_with("index-")) << cleared[0];
    // Every song with a file is listed again, oldest first; the trashed one
    // stays in the trash; the open song is the one current-loop.json holds.
    const songs::Index& got = list->index();
    ASSERT_EQ(got.songs.size(), 2u);
    EXPECT_LE(got.songs[0].created, got.songs[1].created);
    ASSERT_TRUE(got.find(named));
    // The open song's id is not the same in every case, so this asserts only that the song with
    // its own file was not taken for the open one.
    EXPECT_NE(got.current, named);
    EXPECT_TRUE(fs::exists(dir / "current-loop.json"));
    ASSERT_EQ(got.trash.size(), 1u);
    EXPECT_EQ(got.trash[0].entry.id, trashed);
    if (c.keeps_names) {
      EXPECT_EQ(got.find(named)->name, "Second");
      EXPECT_EQ(got.trash[0].entry.name, "Gone");
    }
    // With only the version damaged, the index still tells which song was open, so its id and name
    // must both survive.
    if (std::string_view(c.name) == "string_version" || std::string_view(c.name) == "no_version") {
      EXPECT_EQ(got.songs[1].id, named);
      EXPECT_EQ(got.current, open_id);
      EXPECT_EQ(got.songs[0].name, "Open one");
    }
    // The list saves again.
    ASSERT_TRUE(list->rename(named, "Renamed"));
    auto reread = songs::Index::read(json::parse(vorn_test::read_file(index)).value());
    ASSERT_TRUE(reread) << reread.error();
    EXPECT_EQ(reread->find(named)->name, "Renamed");
  }
}

TEST(SongList, AnIndexFromANewerVersionIsRefusedAndLeftInPlace) {
  TempFolder dir;
  { ASSERT_TRUE(Songs::open(dir.path)); }
  const fs::path index = dir / "songs" / "index.json";
  Value newer = json::parse(vorn_test::read_file(index)).value();
  newer["version"] = 2;
  put(index, newer);
  // The bytes are compared before and after, because rewriting or setting aside a newer index
  // could lose what this version does not understand.
  const std::string before = vorn_test::read_file(index);
  EXPECT_EQ(Songs::open(dir.path).error(), "The song list was written by a newer VORN.");
  EXPECT_EQ(vorn_test::read_file(index), before);
  EXPECT_FALSE(fs::exists(dir / "songs" / "cleared"));
}

TEST(SongList, OpeningClearsTemporariesAKilledWriterLeft) {
  TempFolder dir;
  vorn_test::write_file(dir / "songs" / ".index.json.1.2.tmp", "{");
  vorn_test::write_file(dir / "songs" / "trash" / ".x.json.1.2.tmp", "{");
  // This name ends in .tmp but lacks the leading dot of the writers' temporaries, so it has to
  // stay.
  vorn_test::write_file(dir / "songs" / "keep.tmp", "{");
  ASSERT_TRUE(Songs::open(dir.path));
  EXPECT_EQ(names_in(dir / "songs" / "trash"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / "songs" / ".index.json.1.2.tmp"));
  EXPECT_TRUE(fs::exists(dir / "songs" / "keep.tmp"));
}

TEST(SongList, ListsTheOpenSongFirstThenNewestAndKeepsTies) {
  FixedClock clock;
  TempFolder dir;
  auto list = Songs::open(dir.path).value();
  clock.advance(10);
  const std::string a = list.create_empty("A").value();
  const std::string b = list.create_empty("B").value();
  put(list.song_file(b), song(61));
  // Sets the file's time to 1000 seconds after the epoch, far earlier than the entry's time of
  // 1700000000010 ms. The listed time must be the later of the two.
  const timespec old[2] = {{1000, 0}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, list.song_file(b).c_str(), old, 0), 0);
  const auto listed = list.list();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_TRUE(listed[0].current);
  // Nothing has been saved yet and there is no current-loop.json, so the open song counts as
  // empty.
  EXPECT_TRUE(listed[0].empty);
  // A and B share their times; an old file does not lower B's.
  EXPECT_EQ(listed[1].entry.id, a);
  EXPECT_EQ(listed[2].entry.id, b);
  EXPECT_FALSE(listed[2].empty);
  EXPECT_EQ(listed[2].entry.modified, 1700000000010u);
  const auto keys = [](const Value& v) {
    std::vector<std::string> out;
    for (const auto& [k, _] : v.items()) out.push_back(k);
    return out;
  };
  // The order of the keys is checked, not just their presence.
  EXPECT_EQ(keys(listed[1].value()),
            (std::vector<std::string>{"id", "name", "created", "modified", "firstTake", "current", "empty"}));
}

TEST(SongList, FreshIdsDifferWithinAMillisecondAndSkipTrashedOnes) {
  FixedClock clock(255);
  TempFolder dir;
  // The list is held in an optional so that it can be destroyed, and its lock released, in the
  // middle of the test.
  std::optional<Songs> list = Songs::open(dir.path).value();
  const std::string first = list->create_empty(std::nullopt).value();
  const std::string second = list->create_empty(std::nullopt).value();
  // 255 is ff in hex. Opening the folder used counter 0 for the first song, so the next two get 1
  // and 2.
  EXPECT_EQ(first, "song-ff-1");
  EXPECT_EQ(second, "song-ff-2");
  ASSERT_TRUE(list->delete_entry(second));
  // Reopening restarts the counter; the listed and the trashed ids are passed over.
  list.reset();
  list = Songs::open(dir.path).value();
  // Counting starts at 0 again: 0 and 1 are listed and 2 is in the trash, so 3 is the first free
  // number. Reusing 2 would clash with the trashed song's file.
  EXPECT_EQ(list->fresh_id(255), "song-ff-3");
}

TEST(SongList, RenamesAndNamesCopies) {
  FixedClock clock;
  TempFolder dir;
  auto list = Songs::open(dir.path).value();
  const std::string demo = list.create_empty("Demo").value();
  // Renaming cleans the text first, so spaces around the same name change nothing.
  ASSERT_TRUE(list.rename(demo, "  Demo \t"));
  EXPECT_EQ(list.index().find(demo)->name, "Demo");
  EXPECT_EQ(Songs::copy_name(list.index().songs, demo, "", "copy"), "Demo copy");
  // Now "Demo copy" is taken, and the next copy of the same song has to get a number.
  list.create_empty("Demo copy").value();
  EXPECT_EQ(Songs::copy_name(list.index().songs, demo, "", "copy"), "Demo copy 2");
  const std::string base(79, 'w');
  const std::string long_id = list.create_empty(base.substr(0, 74) + " " + "xxxx").value();
  // The source name is 74 w's, a space and four x's, 79 characters in all. Adding " copy" would
  // make 84, so the name is cut to 75, loses its last space, and ends as 74 + 5 = 79.
  EXPECT_EQ(Songs::copy_name(list.index().songs, long_id, "", "copy"), base.substr(0, 74) + " copy");
  const std::string unnamed = list.create_empty(std::nullopt).value();
  // An unnamed song whose given label is blank falls back to "Song" as the base.
  EXPECT_EQ(Songs::copy_name(list.index().songs, unnamed, " \t", "copy"), "Song copy");
  // A name that cleans down to nothing is not an error: it removes the name.
  ASSERT_TRUE(list.rename(unnamed, "\u0001 "));
  EXPECT_EQ(list.index().find(unnamed)->name, std::nullopt);
  EXPECT_EQ(list.rename("song-none", "x").error(), "That song is not in the list.");
  EXPECT_EQ(Songs::copy_name(list.index().songs, "song-none", "", "copy").error(), "That song is not in the list.");
}

TEST(SongList, DuplicatingUnnamedSongsCountsTheirCopies) {
  FixedClock clock;
  TempFolder dir;
  ScriptedEngine engine(dir.path);
  auto list = Songs::open(dir.path).value();
  const std::string other = list.create_empty(std::nullopt).value();
  put(list.song_file(other), song(64));
  const std::string one = list.duplicate(other, "", engine).value();
  const std::string two = list.duplicate(other, "", engine).value();
  const std::string three = list.duplicate(other, "", engine).value();
  EXPECT_EQ(list.index().find(one)->name, "Song copy");
  EXPECT_EQ(list.index().find(two)->name, "Song copy 2");
  EXPECT_EQ(list.index().find(three)->name, "Song copy 3");
  EXPECT_EQ(pitch_of(load(list.song_file(three))), 64);
  // The open song is captured and saved first.
  engine.live = song(70);
  const std::string live = list.duplicate(list.index().current, "Live", engine).value();
  EXPECT_EQ(pitch_of(load(list.song_file(live))), 70);
  EXPECT_EQ(list.index().find(live)->name, "Live copy");
}

// Follows one song's file through two rounds of trash and restore, with another file placed under
// its name each time.
TEST(SongList, TrashAndRestoreMoveTheFileAndKeepWhatWasInTheWay) {
  FixedClock clock;
  TempFolder dir;
  ScriptedEngine engine(dir.path);
  auto list = Songs::open(dir.path).value();
  const std::string id = list.create_empty("Keep").value();
  put(list.song_file(id), song(62));
  EXPECT_EQ(list.delete_entry(list.index().current).error(), "Open another song before deleting this one.");
  ASSERT_TRUE(list.delete_entry(id));
  EXPECT_TRUE(fs::exists(list.trash_file(id)));
  EXPECT_FALSE(list.index().listed(id));
  EXPECT_EQ(list.rename(id, "x").error(), "That song is not in the list.");
  put(list.song_file(id), song(63));  // something took the name meanwhile
  ASSERT_TRUE(list.restore(id));
  // The trashed music gets its old name back, and the file that stood there is renamed instead of
  // overwritten.
  EXPECT_EQ(pitch_of(load(list.song_file(id))), 62);
  EXPECT_EQ(pitch_of(load(dir / "songs" / (id + ".json.leftover"))), 63);
  // A restored song goes to the end of the list, not back to its old place.
  EXPECT_EQ(list.index().songs.back().id, id);
  EXPECT_EQ(list.restore(id).error(), "That song is not in the trash.");
  // Deleting again replaces the old trash entry.
  ASSERT_TRUE(list.delete_entry(id));
  // Occupies the name a second time. The ".leftover" name is already used by the first round, so
  // this one becomes ".leftover-2".
  put(list.song_file(id), song(65));
  ASSERT_TRUE(list.restore(id));
  EXPECT_TRUE(fs::exists(dir / "songs" / (id + ".json.leftover-2")));
  EXPECT_EQ(list.index().trash.size(), 0u);
}

TEST(SongList, DeletingTheOnlySongOpensANewOneFirst) {
  FixedClock clock;
  TempFolder dir;
  ScriptedEngine engine(dir.path);
  engine.live = song(60);
  auto list = Songs::open(dir.path).value();
  const std::string only = list.index().current;
  // The open song cannot be deleted directly, so delete_song first switches to a new empty song
  // and then moves the old one to the trash.
  auto deleted = list.delete_song(only, engine);
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(deleted->opened);
  EXPECT_NE(list.index().current, only);
  ASSERT_EQ(list.index().trash.size(), 1u);
  EXPECT_EQ(list.index().trash[0].entry.id, only);
  // The live music 60 was saved on the way out, so the trash holds the song as it was last heard.
  // The engine is left with nothing loaded.
  EXPECT_EQ(pitch_of(load(list.trash_file(only))), 60);
  EXPECT_EQ(engine.live, std::nullopt);
}

TEST(SongOpening, SwitchesSongsAndRemovesTheTargetsRedundantFile) {
  FixedClock clock;
  TempFolder dir;
  ScriptedEngine engine(dir.path);
  engine.live = song(60);
  auto list = Songs::open(dir.path).value();
  const std::string first = list.index().current;
  ASSERT_TRUE(engine.save());
  const std::string second = list.create_empty("Two").value();
  put(list.song_file(second), song(61));
  auto revision = list.open_song(second, engine);
  ASSERT_TRUE(revision) << revision.error();
  // The number is the one the scripted engine's load returns, handed through by open_song.
  EXPECT_EQ(*revision, 11u);
  EXPECT_EQ(list.index().current, second);
  EXPECT_FALSE(list.index().opening);
  EXPECT_EQ(pitch_of(load(list.song_file(first))), 60);
  EXPECT_EQ(pitch_of(load(list.loop_file())), 61);
  // After the switch the loop holds this music. The target's own file would be a second copy, and
  // being the same song it is removed and not set aside.
  EXPECT_FALSE(fs::exists(list.song_file(second)));
  EXPECT_FALSE(fs::exists(dir / "songs" / "cleared"));
  EXPECT_EQ(list.published().recording_song(), second);
  EXPECT_EQ(list.open_song(second, engine).error(), "That song is already open.");
  EXPECT_EQ(list.open_song("song-none", engine).error(), "That song is not in the list.");
}

TEST(SongOpening, TheTempoComesFromTheSongOnlyWhenTheHostCanPlayIt) {
  struct Case {
    const char* bpm;
    double tempo;
  };
  // The ends 40 and 220 are accepted, and so is a fraction between them. Values outside, text and
  // null give 96, and the song still opens.
  const Case cases[] = {{"40", 40}, {"220", 220}, {"120.5", 120.5}, {"39.5", 96}, {"221", 96},
                        {"300", 96}, {"\"x\"", 96}, {"null", 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bpm);
    TempFolder dir;
    ScriptedEngine engine(dir.path);
    auto list = Songs::open(dir.path).value();
    const std::string id = list.create_empty(std::nullopt).value();
    Value doc = song(61);
    json::set(doc, "bpm", json::parse(c.bpm).value());
    put(list.song_file(id), doc);
    ASSERT_TRUE(list.open_song(id, engine));
    ASSERT_EQ(engine.loaded_tempos.size(), 1u);
    EXPECT_EQ(engine.loaded_tempos[0], c.tempo);
  }
}

TEST(SongOpening, AnEmptySongOpensAndAFailedLoadPutsTheOldSongBack) {
  FixedClock clock;
  TempFolder dir;
  ScriptedEngine engine(dir.path);
  auto list = Songs::open(dir.path).value();
  const std::string first = list.index().current;
  const std::string empty = list.create_empty(std::nullopt).value();
  // Nothing saved yet: the switch starts from an empty song.
  ASSERT_TRUE(list.open_song(empty, engine));
  EXPECT_EQ(list.index().current, empty);
  EXPECT_FALSE(fs::exists(list.loop_file()));
  EXPECT_FALSE(fs::exists(list.song_file(first)));

  engine.live = song(66);
  ASSERT_TRUE(engine.save());
  // The target has different music from the open song, so the checks after the failed load can
  // tell whether each file came back to the right place.
  put(list.song_file(first), song(67));
  engine.refuse_load = "The song did not load in time. The song you were in is still open.";
  // The engine's own message reaches the caller unchanged.
  EXPECT_EQ(list.open_song(first, engine).error(), *engine.refuse_load);
  EXPECT_EQ(list.index().current, empty);
  EXPECT_FALSE(list.index().opening);
  EXPECT_EQ(pitch_of(load(list.loop_file())), 66);
  EXPECT_EQ(pitch_of(load(list.song_file(first))), 67);
  EXPECT_FALSE(fs::exists(list.song_file(empty)));
  // The published state is back at its default, with no trace of the abandoned switch.
  EXPECT_EQ(list.published().get(), songs::Phase{});
}

TEST(SongOpening, ADifferentSavedTargetIsSetAsideAsOpened) {
  FixedClock clock(5000);
  TempFolder dir;
  ScriptedEngine engine(dir.path);
  auto list = Songs::open(dir.path).value();
  const std::string id = list.create_empty(std::nullopt).value();
  put(list.song_file(id), song(61));
  // Wraps the scripted engine and passes capture and save straight on. Only load differs, to
  // imitate a session whose music changes right after loading.
  struct ChangesOnLoad final : songs::Engine {
    ScriptedEngine& inner;
    explicit ChangesOnLoad(ScriptedEngine& e) : inner(e) {}
    vorn_base::Result<songs::SongCapture> capture() override { return inner.capture(); }
    vorn_base::Result<void> save() override { return inner.save(); }
    vorn_base::Result<std::uint64_t> load(const std::optional<Value>& d, std::array<std::uint64_t, 2> m,
                                          double b) override {
      auto r = inner.load(d, m, b);
      inner.live = song(99);  // the session changed the music before it saved
      return r;
    }
  } changing(engine);
  ASSERT_TRUE(list.open_song(id, changing));
  EXPECT_EQ(names_in(dir / "songs" / "cleared"), std::vector<std::string>{"opened-5000.json"});
  // The session now holds 99, which is not what the target's file had. The file is therefore not
  // redundant, and song 61 is kept under the clock's time.
  EXPECT_EQ(pitch_of(load(dir / "songs" / "cleared" / "opened-5000.json")), 61);
}

// The step hook is a plain function pointer and cannot capture anything, so the observed state and
// the results are passed through these globals.
songs::Published* watched = nullptr;
std::vector<std::optional<std::string>> seen;
void watch(int) { seen.push_back(watched->recording_song()); }

TEST(SongOpening, NoSongRecordsBetweenLeavingOneAndLoadingTheNext) {
  TempFolder dir;
  ScriptedEngine engine(dir.path);
  auto list = Songs::open(dir.path).value();
  const std::string from = list.index().current;
  const std::string to = list.create_empty(std::nullopt).value();
  // This handle was taken before the switch and still sees the changes the list publishes during
  // it.
  songs::Published share = list.published();
  watched = &share;
  seen.clear();
  songs::set_after_step(&watch);
  ASSERT_TRUE(list.open_song(to, engine));
  // The hook is not tied to one list, so it is removed here to keep later tests from calling
  // watch.
  songs::set_after_step(nullptr);
  // Steps 5, 6, 7, 8, 9, 10, 11, 12 see none; 13, 14 (loaded) and 15 see the target.
  ASSERT_EQ(seen.size(), 11u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(seen[i], std::nullopt) << i;
  EXPECT_EQ(seen[8], to);
  EXPECT_EQ(seen[10], to);
  EXPECT_EQ(share.recording_song(), to);
  (void)from;
}

TEST(SongOpening, AdoptChecksTheDocumentAndItsSize) {
  FixedClock clock;
  TempFolder dir;
  auto list = Songs::open(dir.path).value();
  EXPECT_EQ(list.adopt(json::parse(R"({"version":99})").value(), std::nullopt).error(),
            "That song can't be opened: its music is invalid or from a newer VORN.");
  Value racks = song(60);
  json::set(racks, "racks", json::parse(R"({"tracks":"nonsense"})").value());
  EXPECT_EQ(list.adopt(racks, std::nullopt).error(), "That song contains invalid effects or volume automation.");
  // A bad name does not stop the song from being adopted; it is kept without a name.
  const std::string id = list.adopt(song(60), std::string(" \u0002 ")).value();
  EXPECT_EQ(list.index().find(id)->name, std::nullopt);
  // Padding a member to land on the limit exactly, then one byte over.
  Value padded = song(60);
  json::set(padded, "pad", Value(""));
  // Measures the document with an empty pad. Each 'p' then adds exactly one byte, so song_limit -
  // base of them lands on the limit, which is still accepted.
  const std::size_t base = json::dump(padded).size();
  json::set(padded, "pad", Value(std::string(songs::song_limit - base, 'p')));
  ASSERT_EQ(json::dump(padded).size(), songs::song_limit);
  EXPECT_TRUE(list.adopt(padded, std::nullopt));
  json::set(padded, "pad", Value(std::string(songs::song_limit - base + 1, 'p')));
  EXPECT_EQ(list.adopt(padded, std::nullopt).error(), "That song is too big to keep.");
}

TEST(SongOpening, ReadingAndTouchingFollowTheOpenSong) {
  FixedClock clock;
  TempFolder dir;
  ScriptedEngine engine(dir.path);
  auto list = Songs::open(dir.path).value();
  // The open song's file could be behind the session, so reading it through the list is refused.
  EXPECT_EQ(list.read_song(list.index().current).error(), "That song is open: its music is the session's.");
  clock.advance(500);
  ASSERT_TRUE(list.touch(true));
  const songs::Entry& open = *list.index().find(list.index().current);
  EXPECT_EQ(open.modified, 1700000000500u);
  // The first touch with a take sets both times. The second, 500 ms later, must leave first_take
  // at its first value.
  EXPECT_EQ(open.first_take, 1700000000500u);
  clock.advance(500);
  ASSERT_TRUE(list.touch(true));
  // The entry is looked up again so that the check does not depend on the earlier reference
  // surviving the second touch.
  EXPECT_EQ(list.index().find(list.index().current)->first_take, 1700000000500u);
  engine.live = song(71);
  EXPECT_EQ(pitch_of(list.save_open_song(engine).value()), 71);
}

}  // namespace
