/*
 * Checks how the settings and the current loop are locked, read, replaced and removed on disk,
 * each test in its own temporary folder. The flag given to open_record picks the record: true for
 * settings.json, false for current-loop.json, each with its own lock file. A test opens a record
 * first, then commits through it or plants files beside it for it to find. A commit takes the
 * bytes, or nothing to remove the loop, and a ticket number that goes into the names of temporary
 * and cleared files.
 */
#include "native-window/src/persistence/files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "native-window/src/songs/songs.h"
#include "native-window/tests/persistence/scripted_host.h"
#include "native-window/tests/songs/fixture.h"
#include "test-support/src/hostile_files.h"

namespace {

using namespace persistence_test;
using lp::Files;
using songs_test::names_in;
using vorn_test::TempFolder;
namespace fs = std::filesystem;
namespace json = vorn_base::json;

constexpr const char* would_block =
    "Loop storage is already open or unavailable: lock acquisition failed because the operation would block";

TEST(RecordFiles, ASecondOpenerOfEitherRecordIsRefused) {
  TempFolder dir;
  for (bool preferences : {true, false}) {
    // first must stay in scope while the second opening is tried, because it is what holds the
    // lock.
    auto first = Files::open_record(dir.path, preferences);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(Files::open_record(dir.path, preferences).error(), would_block);
  }
  fs::remove(dir / "settings.lock");
  // The link's target does not exist, yet the opening is refused for being a link; the lock is not
  // followed to another place and created there.
  fs::create_symlink(dir / "elsewhere", dir / "settings.lock");
  EXPECT_EQ(Files::open_record(dir.path, true).error(), "Loop storage lock is a symbolic link.");
}

TEST(RecordFiles, ReadsUpToTheLimitAndNoFurther) {
  TempFolder dir;
  auto files = Files::open_record(dir.path, true).value();
  // The text around the x's is 8 bytes, 6 before and 2 after, so the body is exactly record_limit
  // long and must still be read.
  std::string body = "{\"p\":\"" + std::string(lp::record_limit - 8, 'x') + "\"}";
  ASSERT_EQ(body.size(), lp::record_limit);
  vorn_test::write_file(dir / "settings.json", body);
  EXPECT_TRUE(files.read_value());
  // Position 6 is just inside the quoted string, so the JSON stays valid and only the size, now
  // one byte over, can be the reason for refusal.
  body.insert(body.begin() + 6, 'x');
  vorn_test::write_file(dir / "settings.json", body);
  EXPECT_EQ(files.read_value().error(), "The saved settings.json exceeds the native file size limit.");
  auto loop = Files::open_record(dir.path, false).value();
  vorn_test::write_file(dir / "current-loop.json", "{\"p\":\"" + std::string(lp::record_limit - 7, 'x') + "\"}");
  EXPECT_EQ(loop.read().error(), "The saved current-loop.json exceeds the native file size limit.");
  vorn_test::write_file(dir / "current-loop.json", "{");
  EXPECT_TRUE(loop.read().error().starts_with("The saved current-loop.json could not be read: "));
  // Valid JSON, but not an object, so it gets past the parser and fails as a loop. That is a
  // different message from the broken text above.
  vorn_test::write_file(dir / "current-loop.json", "[]");
  EXPECT_EQ(loop.read().error(), "The saved loop has an invalid format.");
}

TEST(RecordFiles, HostileFilesInEitherPlaceAnswerAtOnce) {
  TempFolder dir;
  for (bool preferences : {true, false}) {
    auto files = Files::open_record(dir.path, preferences).value();
    const std::string name = preferences ? "settings.json" : "current-loop.json";
    for (auto kind : vorn_test::hostile_kinds) {
      SCOPED_TRACE(vorn_test::hostile_name(kind));
      ASSERT_TRUE(vorn_test::place_hostile(dir / name, kind));
      auto read = files.read_value();
      ASSERT_FALSE(read);
      // The gigabyte file is refused for its size, the other kinds for not being regular files.
      // For those, commit and set_aside give the same refusal as the read and so do not replace or
      // move what is there.
      if (kind == vorn_test::Hostile::gigabyte) {
        EXPECT_EQ(read.error(), "The saved " + name + " exceeds the native file size limit.");
      } else {
        EXPECT_EQ(read.error(), "The saved " + name + " path is not a regular file.");
        EXPECT_EQ(files.commit(std::string_view("{}"), 1).error(), read.error());
        EXPECT_EQ(files.set_aside().error(), read.error());
      }
    }
    fs::remove_all(dir / name);
  }
}

TEST(RecordFiles, TheStoredTempoCountsOnlyWithinWhatTheHostPlays) {
  struct Case {
    const char* bpm;
    std::optional<double> tempo;
  };
  // Both ends, 40 and 220, are allowed. A tempo outside them or of the wrong type is dropped, but
  // the loop itself still loads; the same goes for a mix that is not an object.
  const Case cases[] = {{"39.5", std::nullopt}, {"221", std::nullopt}, {"\"x\"", std::nullopt},
                        {"40", 40.0},           {"220", 220.0},        {"96.5", 96.5}};
  TempFolder dir;
  auto files = Files::open_record(dir.path, false).value();
  for (const Case& c : cases) {
    Value doc = songs_test::song(60);
    json::set(doc, "bpm", json::parse(c.bpm).value());
    json::set(doc, "mix", json::parse("[]").value());
    songs_test::put(dir / "current-loop.json", doc);
    auto stored = files.read();
    ASSERT_TRUE(stored && *stored) << c.bpm;
    EXPECT_EQ((*stored)->bpm, c.tempo) << c.bpm;
    EXPECT_EQ((*stored)->mix, std::nullopt);
  }
}

TEST(RecordFiles, RemovingAMissingLoopSucceedsAndMakesNoClearedFolder) {
  TempFolder dir;
  auto files = Files::open_record(dir.path, false).value();
  // No file exists to remove, so there is nothing to keep and no warning to return: an empty value
  // means success without one.
  EXPECT_EQ(files.commit(std::nullopt, 3).value(), std::nullopt);
  EXPECT_FALSE(fs::exists(dir / "songs" / "cleared"));
  vorn_test::write_file(dir / "current-loop.json", "{}");
  // With the time fixed at 77 and ticket 4 used for both removals, the two cleared files want the
  // same name. The second gets the suffix -2 and does not overwrite the first.
  songs_test::FixedClock clock(77);
  ASSERT_TRUE(files.commit(std::nullopt, 4));
  ASSERT_TRUE(files.commit(std::string_view("{}"), 5));
  ASSERT_TRUE(files.commit(std::nullopt, 4));
  // The -2 file comes first in name order because '-' sorts before '.'.
  EXPECT_EQ(names_in(dir / "songs" / "cleared"),
            (std::vector<std::string>{"current-loop-77-4-2.json", "current-loop-77-4.json"}));
}

TEST(RecordFiles, LeftoverTemporariesNeverBlockACommit) {
  TempFolder dir;
  // One of another run, and one of this very process id and ticket, as a
  // killed writer whose id came round again would have left.
  const std::string mine = ".current-loop." + std::to_string(::getpid()) + ".1.tmp";
  vorn_test::write_file(dir / ".current-loop.1.1.tmp", "x");
  vorn_test::write_file(dir / mine, "x");
  vorn_test::write_file(dir / ".settings.1.1.tmp", "x");
  auto files = Files::open_record(dir.path, false).value();
  // Opening sweeps away this record's leftovers, whichever process made them. The settings
  // temporary stays, because it belongs to the other record, whose lock is not held here.
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{".settings.1.1.tmp", "current-loop.lock"}));
  // Planted after the opening sweep, so the commits have to succeed with a leftover in the folder.
  vorn_test::write_file(dir / ".current-loop.1.2.tmp", "x");
  ASSERT_TRUE(files.commit(std::string_view("{\"a\":1}"), 1));
  ASSERT_TRUE(files.commit(std::string_view("{\"a\":2}"), 2));
  EXPECT_EQ(vorn_test::read_file(dir / "current-loop.json"), "{\"a\":2}");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "current-loop.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(RecordFiles, AHistoryThatCannotFollowTurnsIntoAWarning) {
  TempFolder dir;
  {
    auto list = vorn_native_window::songs::Songs::open(dir.path);
    ASSERT_TRUE(list);
  }
  // A plain file where the history folder belongs makes the history step fail while the save
  // itself can still work.
  vorn_test::write_file(dir / "songs" / "history", "not a folder");
  auto files = Files::open_record(dir.path, false).value();
  // The loop is on disk by then, so the commit counts as a success and carries the history problem
  // as a warning. Treating it as an error would tell the user that a saved song was lost.
  auto committed = files.commit(std::string_view("{\"a\":1}"), 1);
  ASSERT_TRUE(committed) << committed.error();
  EXPECT_EQ(*committed, "Song saved. Version history could not be updated. The version history folder is not a "
                        "regular folder.");
  EXPECT_EQ(vorn_test::read_file(dir / "current-loop.json"), "{\"a\":1}");
}

TEST(RecordFiles, PreparedLoopsCarryTempoMixAndTimeLast) {

  lp::Capture capture;
  capture.document = std::make_shared<const Document>(small_document());
  capture.tempo = 90;
  capture.saved_at = 1234;
  capture.mix = std::make_shared<const Value>(json::parse(R"({"scene":{}})").value());
  auto bytes = lp::prepare(capture);
  ASSERT_TRUE(bytes && *bytes);
  // The three fields follow the document's own, with savedAt last, and the whole tempo 90 is
  // written as 90.0.
  EXPECT_TRUE((*bytes)->ends_with(",\"bpm\":90.0,\"mix\":{\"scene\":{}},\"savedAt\":1234}")) << **bytes;
  // A capture without a document stands for a removal. prepare turns it into an empty value, the
  // form in which commit takes a removal.
  lp::Capture removal;
  EXPECT_EQ(lp::prepare(removal).value(), std::nullopt);
  vorn_core::music_settings::MusicSettings settings;
  // Keys that the settings do not know are carried over from the stored preferences, and in front,
  // so saving does not lose them.
  auto merged = lp::prepare_preferences(settings, json::parse(R"({"unknown":[1]})").value());
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->starts_with("{\"unknown\":[1],")) << *merged;
}

// strace shows the commit's temporary made new with 0600, written, synced,
// renamed, and the folder synced after.
TEST(RecordFiles, ACommitIsTemporaryWriteSyncRenameThenFolderSync) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  TempFolder dir;
  const fs::path trace = dir / "trace.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child opens the record before tracing starts, so the trace holds the commit alone. It
  // leaves through _exit so that neither the test framework's exit work nor the TempFolder
  // destructor runs twice; codes 2 and 3 tell a failed opening from a failed commit.
  if (child == 0) {
    auto files = Files::open_record(dir.path, false);
    if (!files) ::_exit(2);
    // Wait for the tracer to attach.
    for (int i = 0; i < 2000 && !fs::exists(dir / "go"); ++i) ::usleep(5000);
    ::_exit(files->commit(std::string_view("{\"a\":1}"), 9) ? 0 : 3);
  }
  // strace runs in the background and gets half a second to attach before the go file releases the
  // child. The final wait lasts until strace ends with the child, so the trace is complete when it
  // is read.
  const std::string command = "strace -f -qq -e trace=openat,write,fsync,fdatasync,rename,renameat,renameat2 -p " +
                              std::to_string(child) + " -o " + vorn_test::quoted(trace) + " & sleep 0.5; touch " +
                              vorn_test::quoted(dir / "go") + "; wait";
  (void)std::system(command.c_str());
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string text = vorn_test::read_file(trace);
  const std::string temp = ".current-loop." + std::to_string(child) + ".9.tmp";
  // Each search starts where the one before it hit, so finding them all proves the order and not
  // just the presence of the calls. A missing step gives npos, from which every later search fails
  // too.
  const auto open_at = text.find(temp + "\", O_WRONLY|O_CREAT|O_EXCL");
  ASSERT_NE(open_at, std::string::npos) << text;
  EXPECT_NE(text.find("0600", open_at), std::string::npos);
  const auto write_at = text.find("write(", open_at);
  // "sync(" matches both fsync and fdatasync, and "rename" below matches all three rename calls,
  // so the test does not depend on which variant is used.
  const auto sync_at = text.find("sync(", write_at);
  const auto rename_at = text.find("rename", sync_at);
  const auto folder_at = text.find("O_DIRECTORY", rename_at);
  const auto folder_sync = text.find("sync(", folder_at);
  EXPECT_NE(write_at, std::string::npos);
  EXPECT_NE(sync_at, std::string::npos);
  EXPECT_NE(rename_at, std::string::npos);
  EXPECT_NE(folder_at, std::string::npos);
  EXPECT_NE(folder_sync, std::string::npos) << text;
}

}  // namespace
