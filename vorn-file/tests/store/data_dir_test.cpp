/*
 * Tests the data folder store on temporary folders: how ids become places, how files and songs are
 * read, and how an import runs. An import goes begin, stage, install, finish. begin takes the lock
 * and clears old staging, stage writes to a hidden staging folder, install moves a file to its
 * place without replacing anything, and finish removes the staging and gives up the lock. The
 * tests compare error texts and then look at the folder itself, with the lock held by another
 * process or a second store where that matters.
 */
#include "vorn-file/src/store/data_dir.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/src/atomic_write.h"
#include "base/src/file_lock.h"
#include "vorn-file/tests/folder_fixture.h"

namespace {

using namespace vorn_file_test;
using vorn_file::store::Place;
using vorn_file::store::data_dir::DataDir;
namespace json = vorn_base::json;

std::string text(const vorn_file::Error& e) { return e.text(); }

// The lambda keeps its own copy of the bytes, so the writer can be used after the argument is
// gone.
vorn_file::store::Writer bytes_writer(std::string bytes) {
  return [bytes](vorn_file::container::io::Sink& sink) -> vorn_file::Result<> {
    (void)sink.write(bytes);
    return {};
  };
}

TEST(Place, KeysAndRefusedIds) {
  EXPECT_EQ(Place::take("t1")->key(), "audio/t1.wav");
  EXPECT_EQ(Place::take_notes("t1")->key(), "audio/t1.json");
  EXPECT_EQ(Place::sample(std::string(64, 'a'))->key(), "audio/samples/" + std::string(64, 'a') + ".wav");
  EXPECT_EQ(Place::instrument("keys", "zones/a.wav")->key(), "instruments/keys/zones/a.wav");
  // name() drops the top folder that key() begins with.
  EXPECT_EQ(Place::instrument("keys", "zones/a.wav")->name(), "keys/zones/a.wav");
  EXPECT_EQ(Place::character("warm")->key(), "characters/warm.json");
  // References that would climb out of their folder or alias another file.
  EXPECT_FALSE(Place::take("a/b"));
  EXPECT_FALSE(Place::take(".."));
  EXPECT_FALSE(Place::instrument("../x", "definition.json"));
  EXPECT_FALSE(Place::instrument("keys", "../definition.json"));
  // Hashes are accepted in lower case only; the same 64 characters as 'a' passed above.
  EXPECT_FALSE(Place::sample(std::string(64, 'A')));
  EXPECT_FALSE(Place::character("Warm"));
}

TEST(DataDir, OpenAndReadAll) {
  TempFolder dir;
  DataDir store(dir.path);
  // A file that is not there is a success with no reader in it. An error is kept for things that
  // are there but cannot be read, like the folder named t2.wav below.
  EXPECT_FALSE(store.open(*Place::take("t1")).value());
  fs::create_directories(dir / "audio/t2.wav");
  EXPECT_EQ(text(store.open(*Place::take("t2")).error()), "audio/t2.wav: is not a file");

  write_file(dir / "characters/big.json", std::string(4194304, ' '));
  // The limit is inclusive: 4194304 bytes are read, one more is refused.
  EXPECT_EQ(vorn_file::store::read_all(store, *Place::character("big"), 4194304).value()->size(), 4194304u);
  write_file(dir / "characters/big.json", std::string(4194305, ' '));
  EXPECT_EQ(text(vorn_file::store::read_all(store, *Place::character("big"), 4194304).error()),
            "characters/big.json: is larger than 4194304 bytes");
}

TEST(DataDir, InstrumentFilesKeepPlainJsonAndWavInByteOrder) {
  TempFolder dir;
  for (const char* f : {"definition.json", "a.wav", "B.WAV", "readme.txt", ".hidden.json"})
    write_file(dir / "instruments/keys" / f, "x");
  DataDir store(dir.path);
  // 'B' (0x42) sorts before 'a' (0x61). The extension is matched without regard to case, while the
  // text file and the hidden file are dropped.
  EXPECT_EQ(store.instrument_files("keys").value(), (std::vector<std::string>{"B.WAV", "a.wav", "definition.json"}));
  EXPECT_FALSE(store.instrument_files("pad").value());
  // An id that would climb out of the instruments folder names none.
  write_file(dir / "x/definition.json", "x");
  // instruments/../x would lead to the folder x just written, so following the id would list its
  // definition.json.
  EXPECT_FALSE(store.instrument_files("../x").value());
}

TEST(DataDir, FindSong) {
  TempFolder dir;
  DataDir store(dir.path);
  const json::Value song = json::parse(R"({"version": 8, "a": 1})").value();
  EXPECT_FALSE(store.find_song(song).value());  // no songs folder

  // The hidden file and index.json hold the very song that is sought, so either would be found if
  // it were not skipped.
  write_file(dir / "songs/.hidden.json", R"({"version": 8, "a": 1})");
  write_file(dir / "songs/index.json", R"({"version": 8, "a": 1})");
  // Equal to the song although the members are in another order and savedAt is added. Both b and c
  // match, and the first by name is returned.
  write_file(dir / "songs/c.json", R"({"a": 1, "version": 8, "savedAt": 5})");
  write_file(dir / "songs/b.json", R"({"version": 8, "a": 1})");
  write_file(dir / "songs/a.json", R"({"version": 8, "a": 1.0})");  // another number kind: another song
  EXPECT_EQ(store.find_song(song).value(), "b");

  // The current song wins without a look at the folder.
  write_file(dir / "songs/index.json", R"({"current": "live"})");
  // savedAt does not count here either. b.json still matches, so "live" shows that the current
  // song is asked first.
  write_file(dir / "current-loop.json", R"({"savedAt": 9, "version": 8, "a": 1})");
  EXPECT_EQ(store.find_song(song).value(), "live");
}

TEST(DataDir, StoredSongsUpTo16MiB) {
  TempFolder dir;
  DataDir store(dir.path);
  const std::string head = R"({"version": 8})";
  // The blanks after the object are legal JSON, so both files differ in size alone. head has 14
  // bytes, and 16777202 blanks fill it up to exactly 16777216; the second file is one byte longer.
  write_file(dir / "songs/x.json", head + std::string(16777216 - head.size(), ' '));
  EXPECT_TRUE(DataDir::read_song(dir / "songs/x.json"));
  write_file(dir / "songs/x.json", head + std::string(16777217 - head.size(), ' '));
  EXPECT_FALSE(DataDir::read_song(dir / "songs/x.json"));
}

// Holds root/.import.lock in another process with the flock tool.
struct FlockHolder {
  pid_t pid = -1;
  fs::path lock;
  // The child becomes flock, which runs the command only once it has the lock. The ready file
  // therefore proves that the lock is held, and the parent waits for it for up to 500 x 10 ms = 5
  // seconds. With -n flock gives up at once if the lock is taken, and ready never appears.
  explicit FlockHolder(const fs::path& lock_file, const fs::path& ready) : lock(lock_file) {
    pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);  // flock's command inherits the lock: the whole group goes at the end
      const std::string command = "touch '" + ready.string() + "'; sleep 5";
      ::execlp("flock", "flock", "-n", lock.c_str(), "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 500 && !fs::exists(ready); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The negative pid sends the signal to the whole process group, so the sleeping command goes
  // along with flock.
  ~FlockHolder() {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The command that inherited the lock may take a moment longer to die.
    for (int i = 0; i < 200 && !vorn_base::file_lock::try_acquire(lock); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
};

TEST(DataDir, BeginRefusesWhileAnotherProgramHoldsTheLockAndRemovesNothing) {
  TempFolder dir;
  // Looks like staging left by an earlier import. While the lock is held it may belong to a
  // running one, so begin must not touch it until it has the lock itself.
  fs::create_directories(dir / "audio/.import-123-4");
  DataDir store(dir.path);
  {
    // The holder lives in its own block: its destructor has to free the lock before the begin that
    // must succeed.
    FlockHolder holder(dir / ".import.lock", dir / "ready");
    ASSERT_TRUE(fs::exists(dir / "ready"));
    EXPECT_EQ(text(store.begin().error()), "import: another import is running; try again when it ends");
    EXPECT_TRUE(fs::exists(dir / "audio/.import-123-4"));
  }
  ASSERT_TRUE(store.begin());
  EXPECT_FALSE(fs::exists(dir / "audio/.import-123-4"));
  // A second store of the same folder cannot begin while this one imports.
  DataDir other(dir.path);
  EXPECT_EQ(text(other.begin().error()), "import: another import is running; try again when it ends");
  // finish gives up the lock, which lets the second store begin.
  ASSERT_TRUE(store.finish());
  EXPECT_TRUE(other.begin());
  EXPECT_TRUE(other.finish());
}

TEST(DataDir, LibraryElsewhereIsLockedTooSoItsStagingIsNeverCleanedUnderALiveImport) {
  TempFolder data, other_data, library;
  DataDir first(data.path, library.path);
  ASSERT_TRUE(first.begin());
  ASSERT_TRUE(first.stage(*Place::character("warm"), bytes_writer("{}")));
  // The two data folders differ, so the library's lock is the one thing that can stop this begin.
  DataDir second(other_data.path, library.path);
  EXPECT_EQ(text(second.begin().error()), "import: another import is running; try again when it ends");
  // The refused begin must leave the first import's staging folder in place.
  EXPECT_EQ(staging_left(library.path), 1u);
  EXPECT_TRUE(first.finish());
  EXPECT_EQ(staging_left(library.path), 0u);
}

TEST(DataDir, StageInstallFinish) {
  TempFolder dir;
  DataDir store(dir.path);
  const Place take = *Place::take("t1");
  // Without begin there is no lock and no staging, so the later steps refuse.
  EXPECT_EQ(text(store.finish().error()), "import: has not begun");
  EXPECT_EQ(text(store.stage(take, bytes_writer("x")).error()), "import: has not begun");
  ASSERT_TRUE(store.begin());
  ASSERT_TRUE(store.stage(take, bytes_writer("wave")));
  // Staging does not overwrite: a second write to the same place fails and the first bytes remain,
  // as the next line shows.
  EXPECT_EQ(text(store.stage(take, bytes_writer("again")).error()), "audio/t1.wav: File exists");
  EXPECT_EQ(store.staged(take).value(), std::optional<std::string>("wave"));
  // A place that was not staged gives an empty value, not an error.
  EXPECT_FALSE(store.staged(*Place::take("t9")).value());
  ASSERT_TRUE(store.install(take));
  EXPECT_EQ(read_file(dir / "audio/t1.wav"), "wave");

  // A dangling link is something too.
  const Place notes = *Place::take_notes("t1");
  ASSERT_TRUE(store.stage(notes, bytes_writer("{}")));
  // The link leads nowhere, so a check that follows links would call the place free. install must
  // look at the link itself and refuse.
  fs::create_symlink(dir / "nowhere", dir / "audio/t1.json");
  EXPECT_EQ(text(store.install(notes).error()), "audio/t1.json: already exists; nothing was replaced");
  ASSERT_TRUE(store.finish());
  EXPECT_EQ(staging_left(dir.path), 0u);
  EXPECT_TRUE(fs::is_symlink(dir / "audio/t1.json"));
}

TEST(DataDir, ARefusedImportLeavesNoFolderItMadeAndNeverPrunesThroughALink) {
  TempFolder dir, outside;
  write_file(outside / "sentinel.txt", "keep");
  fs::create_directories(dir / "audio");
  // The link's name has the form of a staging folder. Clearing it by following the link would
  // delete the sentinel outside.
  fs::create_symlink(outside.path, dir / "audio/.import-1-1");
  DataDir store(dir.path);
  ASSERT_TRUE(store.begin());
  // The leftover link goes as a link; what it led to stays whole.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "audio/.import-1-1")));
  EXPECT_EQ(read_file(outside / "sentinel.txt"), "keep");

  // Staging creates the folders on the way, here audio/samples and characters, while audio was
  // already there.
  ASSERT_TRUE(store.stage(*Place::sample(std::string(64, 'a')), bytes_writer("wave")));
  ASSERT_TRUE(store.stage(*Place::character("warm"), bytes_writer("{}")));
  EXPECT_TRUE(fs::is_directory(dir / "audio/samples"));
  // Refused: nothing installed.
  ASSERT_TRUE(store.finish());
  // finish removes the folders this import made if nothing was installed in them.
  EXPECT_FALSE(fs::exists(dir / "audio/samples"));
  EXPECT_FALSE(fs::exists(dir / "characters"));
  EXPECT_TRUE(fs::is_directory(dir / "audio"));  // it was there before
  EXPECT_TRUE(fs::exists(dir / ".import.lock"));

  // A folder that received a file stays.
  ASSERT_TRUE(store.begin());
  const Place sample = *Place::sample(std::string(64, 'b'));
  ASSERT_TRUE(store.stage(sample, bytes_writer("wave")));
  ASSERT_TRUE(store.install(sample));
  ASSERT_TRUE(store.finish());
  EXPECT_EQ(read_file(dir / "audio/samples" / (std::string(64, 'b') + ".wav")), "wave");
}

// The hook is given the target path and nothing else, so the path to wait for is passed through
// this variable. Set it before the install it is meant for.
fs::path appear_at;
void make_target(const fs::path& target) {
  if (target == appear_at) write_file(target, "theirs");
}

TEST(DataDir, ATargetMadeJustBeforeTheMoveKeepsItsBytes) {
  TempFolder dir;
  DataDir store(dir.path);
  ASSERT_TRUE(store.begin());
  const Place character = *Place::character("warm");
  ASSERT_TRUE(store.stage(character, bytes_writer("ours")));
  ASSERT_TRUE(store.stage(*Place::instrument("keys", "definition.json"), bytes_writer("ours")));
  appear_at = dir / "characters/warm.json";
  // Runs after install was called but just before the move, so a check made earlier could not see
  // the new file. The move itself has to refuse an existing target.
  vorn_base::set_before_move(make_target);
  EXPECT_EQ(text(store.install(character).error()), "characters/warm.json: already exists; nothing was replaced");
  // An instrument is moved as a whole folder, so the target is instruments/keys, and here a plain
  // file of that name gets there first.
  appear_at = dir / "instruments/keys";
  fs::create_directories(dir / "instruments");
  EXPECT_EQ(text(store.install_instrument("keys").error()), "instruments/keys: already exists; nothing was replaced");
  // The hook is not tied to this store; left in place it would also run for moves in later tests.
  vorn_base::set_before_move(nullptr);
  EXPECT_EQ(read_file(dir / "characters/warm.json"), "theirs");
  EXPECT_EQ(read_file(dir / "instruments/keys"), "theirs");
  EXPECT_TRUE(store.finish());
}

}  // namespace
