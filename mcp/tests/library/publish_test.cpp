/*
 * Checks how the library writes, publishes, removes and cleans up instrument folders, mostly by
 * comparing the whole file tree before and after a call. The publish tests fill a staging folder,
 * call publish, and read back what landed in the instrument folder. Failures are produced by
 * swapping the library's rename hook or by killing a forked child between steps, and recovery is
 * then run through clean_staging. The trash and staging tests depend on entry names, file ages and
 * lock files, so the order in which these are set up matters.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <functional>

#include "mcp/tests/library/fixture.h"

namespace vorn_mcp::library::test {
namespace {

TEST_F(LibraryTest, WriteAtomicNames) {
  // This path is not created here. The refused names below must leave it that way, which shows
  // that a name is checked before any folder is made.
  const fs::path base = instrument("keys");
  for (const char* name : {"", "/a", "../a", "a/../b", "./a", ".a", "a/.b", "a~", "a.tmp", "a/b.tmp/c"}) {
    auto written = lib->write_atomic(base, name, "x");
    ASSERT_FALSE(written) << name;
    EXPECT_EQ(written.error().message, "'" + std::string(name) +
                                           "' is not a plain relative file name (no '..', no leading '/', no hidden "
                                           "names)");
  }
  EXPECT_FALSE(fs::exists(base));
  // Each file's content is the name as it was passed, so the tree shows which name landed where.
  // The doubled slash in "c//d" is accepted and collapses: the file is c/d, holding the text
  // "c//d".
  for (const char* name : {"a", "samples/a.wav", "c//d"}) {
    auto written = lib->write_atomic(base, name, name);
    ASSERT_TRUE(written) << name << ": " << written.error().message;
    EXPECT_EQ(slurp(*written), name);
  }
  EXPECT_EQ(tree(base), (std::vector<std::pair<std::string, std::string>>{
                            {"a", "a"}, {"c/d", "c//d"}, {"samples/a.wav", "samples/a.wav"}}));
}

TEST_F(LibraryTest, WriteAtomicNeverWritesThroughLinks) {
  put(dir / "outside.json", "old");
  // Gives the instrument folder a real file first, so that the links made below sit inside an
  // ordinary folder.
  put(instrument("keys") / "definition.json", "{}");
  fs::create_symlink(dir / "outside.json", instrument("keys") / "link.json");
  auto linked = lib->write_atomic(instrument("keys"), "link.json", "new");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message, (instrument("keys") / "link.json").string() +
                                        " is a symbolic link; the server does not read or write through links");
  EXPECT_TRUE(fs::is_symlink(instrument("keys") / "link.json"));
  EXPECT_EQ(slurp(dir / "outside.json"), "old");

  fs::create_directories(dir / "away");
  // Here the link is a parent folder of the target, not the target itself. "samples/a.wav" would
  // end up in "away" if just the last part of the path were checked.
  fs::create_symlink(dir / "away", instrument("keys") / "samples");
  auto inside = lib->write_atomic(instrument("keys"), "samples/a.wav", "new");
  ASSERT_FALSE(inside);
  EXPECT_TRUE(inside.error().message.ends_with("inside an instrument folder the server does not write through links "
                                               "(link the whole instrument folder instead)"));

  // A rename that fails (onto a folder) leaves no temporary behind.
  fs::create_directories(instrument("keys") / "taken/x");
  // "taken" is a folder, so the final rename of a file onto it fails after the new bytes were
  // already written beside it. The error starts with the target's path, not that of the temporary
  // file.
  auto failed = lib->write_atomic(instrument("keys"), "taken", "new");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with((instrument("keys") / "taken").string() + ": "));
  for (const auto& entry : fs::directory_iterator(instrument("keys"))) {
    EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(LibraryTest, CopyFilesSkipsAndKeepsOrder) {
  put(dir / "from/b.txt", "b");
  put(dir / "from/a/x.wav", "x");
  put(dir / "from/skip.json", "s");
  put(dir / "from/.hidden", "h");
  // Two files are left out for different reasons: skip.json because the caller lists it, .hidden
  // because of its leading dot. The returned names are relative to the source and sorted, although
  // b.txt was created before a/x.wav.
  auto copied = lib->copy_files(dir / "from", instrument("to"), {"skip.json"});
  ASSERT_TRUE(copied) << copied.error().message;
  EXPECT_EQ(*copied, (std::vector<std::string>{"a/x.wav", "b.txt"}));
  EXPECT_EQ(tree(instrument("to")), (std::vector<std::pair<std::string, std::string>>{{"a/x.wav", "x"}, {"b.txt", "b"}}));
}

// Adds a staging folder to the library fixture. SetUp just computes the path, and the folder
// appears once stage() writes a file into it.
struct PublishTest : LibraryTest {
  fs::path staged;
  void SetUp() override {
    LibraryTest::SetUp();
    // The folder check reads the id from the folder's name.
    staged = dir / "staged" / "keys";
  }
  // Adds files without clearing the folder. A second call in the same test starts clean because a
  // successful publish moves the staged files out.
  void stage(std::vector<std::pair<std::string, std::string>> files) const {
    for (const auto& [name, bytes] : files) put(staged / name, bytes);
  }
};

TEST_F(PublishTest, MovesDefinitionLastAndPrunesOnlyGeneratedFiles) {
  stage({{"definition.json", definition("keys")}, {"samples/a.wav", "A"}, {"samples/b.wav", "B"}});
  auto published = lib->publish(staged, "keys");
  ASSERT_TRUE(published) << published.error().message;
  // The result lists files in the order they were moved. With the definition last, a folder that
  // shows the new definition already has the samples that belong to it.
  EXPECT_EQ(*published, (std::vector<std::string>{"samples/a.wav", "samples/b.wav", "definition.json"}));

  // A new version without the old sample, the readme or the summary.
  put(instrument("keys") / "samples/old.wav", "old");
  // Four files are at stake in the second publish. samples/old.wav, summary.txt and samples/b.wav
  // from the first round are not staged again and must go, while readme.txt is not a generated
  // file and must stay.
  put(instrument("keys") / "readme.txt", "mine");
  put(instrument("keys") / "summary.txt", "old summary");
  stage({{"definition.json", definition("keys", R"("v": 2)")}, {"samples/a.wav", "A2"}});
  ASSERT_TRUE(lib->publish(staged, "keys"));
  EXPECT_EQ(tree(instrument("keys")), (std::vector<std::pair<std::string, std::string>>{
                                          {"definition.json", definition("keys", R"("v": 2)")},
                                          {"readme.txt", "mine"},
                                          {"samples/a.wav", "A2"}}));
}

TEST_F(PublishTest, RefusedStagingTouchesNothing) {
  // The staged definition itself asks for the refusal. It comes before the first move, so the
  // instrument folder is not even created.
  stage({{"definition.json", R"({"refuse": [["definition.json", "no", null]]})"}});
  auto published = lib->publish(staged, "keys");
  ASSERT_FALSE(published);
  EXPECT_EQ(published.error().details.value()["app_refuses"], true);
  EXPECT_FALSE(fs::exists(instrument("keys")));
}

// State for rename_failing_at, kept at namespace scope because a plain function cannot capture.
// The count starts at 1, so 5 means the fifth call fails. A test has to set both values before it
// installs the hook.
std::size_t failing_at = 0;
std::size_t renames_seen = 0;
// Fails a single call and passes the others to the real rename. Calls after the failing one work
// again, so putting the old files back is not blocked by the hook itself. errno must be set
// because the caller builds its message from it.
int rename_failing_at(const char* from, const char* to) {
  if (++renames_seen == failing_at) {
    errno = EACCES;
    return -1;
  }
  return ::rename(from, to);
}

TEST_F(PublishTest, FailedMoveRestoresThePreviousFiles) {
  make_instrument("keys", {{"samples/a.wav", "old a"}, {"samples/b.wav", "old b"}, {"readme.txt", "mine"}});
  // Taken before anything is staged. After the failed publish the whole tree has to equal this,
  // including readme.txt, which the publish does not touch.
  const auto before = tree(instrument("keys"));
  stage({{"definition.json", definition("keys", R"("v": 2)")},
         {"samples/a.wav", "A"},
         {"samples/b.wav", "B"},
         {"samples/c.wav", "C"}});
  // Renames: a aside, a in, b aside, b in, c in: the third move in fails.
  failing_at = 5;
  renames_seen = 0;
  lib->publish_rename = rename_failing_at;
  auto published = lib->publish(staged, "keys");
  ASSERT_FALSE(published);
  // The message names the target that could not be filled. samples/c.wav has no earlier version,
  // so there is no move aside before it and it is the fifth rename.
  EXPECT_EQ(published.error().message, (instrument("keys") / "samples/c.wav").string() + ": " + std::strerror(EACCES));
  EXPECT_EQ(json::dump(*published.error().details), R"({"previous_version":"kept"})");
  EXPECT_EQ(tree(instrument("keys")), before);  // no previous-version folder either
}

TEST_F(PublishTest, CopiesAcrossFileSystems) {
  stage({{"definition.json", definition("keys")}, {"samples/a.wav", "A"}});
  // Simulates a staging folder on another file system: a rename whose source lies under "staged"
  // fails with EXDEV, while others go through. Publish then has to copy the bytes instead.
  lib->publish_rename = [](const char* from, const char* to) {
    if (std::string_view(from).find("/staged/") != std::string_view::npos) {
      errno = EXDEV;
      return -1;
    }
    return ::rename(from, to);
  };
  ASSERT_TRUE(lib->publish(staged, "keys"));
  EXPECT_EQ(tree(instrument("keys")), (std::vector<std::pair<std::string, std::string>>{
                                          {"definition.json", definition("keys")}, {"samples/a.wav", "A"}}));
  // The copying path must also remove its sources, so that the outcome is the same as after a
  // rename.
  EXPECT_TRUE(tree(staged).empty());
}

TEST_F(LibraryTest, TrashKeepsTheNewest20) {
  std::vector<fs::path> entries;
  // The instrument is made anew in each round with the round number as content, so each trash
  // entry can be told apart. One removal more than the limit of 20 forces exactly one prune.
  for (int i = 0; i < 21; ++i) {
    make_instrument("gone", {{"n.txt", std::to_string(i)}});
    auto removed = lib->remove_instrument("gone");
    ASSERT_TRUE(removed) << removed.error().message;
    entries.push_back(*removed);
  }
  const std::string name = entries[0].filename().string();
  // The time stamp before the first dash is padded to a fixed width. Without that, sorting by name
  // would not follow the order of time and pruning could take a newer entry.
  EXPECT_EQ(name.find('-'), 12u) << name;  // at least 12 digits of seconds
  // Entries sort by name; the one sorting first of the 21 went.
  std::vector<fs::path> sorted = entries;
  std::sort(sorted.begin(), sorted.end());
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(lib->instruments() / ".vorn-mcp-trash")) kept.push_back(entry.path());
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, std::vector<fs::path>(sorted.begin() + 1, sorted.end()));
  EXPECT_EQ(slurp(entries[20] / "n.txt"), "20");

  // Only the trash's own entries are pruned, even one that sorts first.
  put(lib->instruments() / ".vorn-mcp-trash" / "0-foreign", "x");
  // One more removal takes the trash over its limit again, so a prune runs. '-' sorts before the
  // digits, which puts "0-foreign" ahead of names that begin with "00".
  make_instrument("gone", {});
  ASSERT_TRUE(lib->remove_instrument("gone"));
  EXPECT_TRUE(fs::exists(lib->instruments() / ".vorn-mcp-trash" / "0-foreign"));

  // A plain file, a link to a file and a missing name all give the same answer as an unknown
  // instrument.
  put(instrument("a-file"), "x");
  put(dir / "target", "x");
  fs::create_symlink(dir / "target", instrument("a-link"));
  for (const char* id : {"a-file", "a-link", "absent"}) {
    auto removed = lib->remove_instrument(id);
    ASSERT_FALSE(removed) << id;
    EXPECT_EQ(json::dump(removed.error().to_json()),
              json::dump(json::Value{{"error", {{"message", "no library instrument '" + std::string(id) + "'"},
                                                {"path", "$.id"},
                                                {"in", "arguments"}}}}));
  }
}

// Sets the access and modification times back. Call it after the last file has been put into a
// folder, since adding an entry renews the folder's modification time. With AT_SYMLINK_NOFOLLOW a
// link is aged itself, not its target. A failing ASSERT_EQ leaves just this helper, and the
// calling test goes on.
void age(const fs::path& path, std::time_t seconds_ago) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - seconds_ago;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST_F(LibraryTest, StagingLocksAndCleaning) {
  auto own = lib->staging();
  ASSERT_TRUE(own) << own.error().message;
  // The finished folder holds its lock under the final name, and the pending name must be gone by
  // the time staging() returns.
  EXPECT_TRUE(fs::exists(own->dir / ".lock"));
  EXPECT_FALSE(fs::exists(own->dir / ".lock-pending"));
  EXPECT_EQ(own->dir.parent_path(), lib->instruments() / ".vorn-mcp-staging");

  const fs::path parent = lib->instruments() / ".vorn-mcp-staging";
  // The names have the shape the cleaning recognises, and each stands for one case. A lock file
  // nobody holds means abandoned, whatever the age, and a held one means in use. Without a lock
  // file age decides: 3590 seconds is kept and 3700 is removed, so a folder whose lock is not yet
  // in place is left alone.
  const fs::path unlocked = parent / "1-1", held = parent / "1-2", young = parent / "1-3", stale = parent / "1-4",
                 borderline = parent / "1-5";
  put(unlocked / ".lock", "");
  put(held / ".lock", "");
  fs::create_directories(young);
  fs::create_directories(stale);
  fs::create_directories(borderline);
  age(stale, 3700);
  age(borderline, 3590);
  put(parent / "1-6", "");
  age(parent / "1-6", 7200);
  // Names the server never makes are not its to prune, however old.
  put(parent / "old-file", "");
  age(parent / "old-file", 7200);

  // Another process holds one lock for as long as the cleaning runs.
  const fs::path ready = dir / "ready";
  // flock runs the inner shell once it has the lock, so the "ready" file proves the lock is held.
  // The job runs in the background and "echo $!" prints its process id, which is read back below
  // to end it.
  const std::string command = "flock -n " + (held / ".lock").string() + " sh -c 'touch " + ready.string() +
                              "; sleep 30' >/dev/null 2>&1 & echo $!";
  std::FILE* shell = ::popen(command.c_str(), "r");
  ASSERT_TRUE(shell);
  int holder = 0;
  ASSERT_EQ(std::fscanf(shell, "%d", &holder), 1);
  ::pclose(shell);
  // Waits at most 200 times 10 ms, about two seconds. Cleaning before the lock is taken would
  // treat the "held" folder as abandoned.
  for (int i = 0; i < 200 && !fs::exists(ready); ++i) ::usleep(10000);
  ASSERT_TRUE(fs::exists(ready));

  Library::make(dir).clean_staging();
  ::kill(holder, SIGTERM);
  EXPECT_FALSE(fs::exists(unlocked));
  EXPECT_TRUE(fs::exists(held));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(borderline));
  EXPECT_FALSE(fs::exists(parent / "1-6"));
  EXPECT_TRUE(fs::exists(parent / "old-file"));
  EXPECT_TRUE(fs::exists(own->dir));  // held by this process

  // Drops the lock but keeps the path, so the folder can still be checked. It is removed although
  // it is new, because its lock file is now free.
  own.value().lock = {};
  Library::make(dir).clean_staging();
  EXPECT_FALSE(fs::exists(own->dir));
}

// A folder outside the library holding 25 entries named as the prune it is
// linked in for would take them, and a sentinel file.
struct Outside {
  fs::path path;
  // The lock file goes in before the folder is aged, because creating it would reset the time.
  // With 25 entries the count is above the trash limit of 20, and 7200 seconds is beyond the
  // staging limit.
  Outside(const fs::path& at, const std::function<fs::path(int)>& entry) : path(at) {
    for (int i = 0; i < 25; ++i) {
      put(path / entry(i) / ".lock", "");
      age(path / entry(i), 7200);
    }
    put(path / "sentinel.txt", "keep");
  }
  // Sorted, because directory iteration has no fixed order and the lists are compared before and
  // after.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

const std::string link_sentence = " is a symbolic link; the server does not read or write through links";

TEST_F(LibraryTest, ATrashThatIsALinkIsRefusedAndNothingOutsideIsPruned) {
  // Older stamps than any removal makes now, so a prune would take them first.
  const Outside outside(dir / "outside", [](int i) { return "0000000000" + std::to_string(10 + i) + "-old-1-1"; });
  // The stamps run from 000000000010 to 000000000034, twelve digits each, as in real trash
  // entries.
  const auto before = outside.names();
  fs::create_directories(lib->instruments());
  fs::create_symlink(outside.path, lib->instruments() / ".vorn-mcp-trash");

  make_instrument("gone", {{"n.txt", "1"}});
  auto removed = lib->remove_instrument("gone");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message, (lib->instruments() / ".vorn-mcp-trash").string() + link_sentence);
  // A refused removal leaves the instrument where it was.
  EXPECT_EQ(slurp(instrument("gone") / "n.txt"), "1");
  EXPECT_EQ(outside.names(), before);
  EXPECT_EQ(slurp(outside.path / "sentinel.txt"), "keep");
}

TEST_F(LibraryTest, AStagingFolderThatIsALinkIsRefusedAndNothingOutsideIsCleaned) {
  // Abandoned staging folders by name, age and unlocked lock.
  const Outside outside(dir / "outside", [](int i) { return std::to_string(i + 1) + "-" + std::to_string(i); });
  // The names run from "1-0" to "25-24", the same two-number shape as real staging folders.
  const auto before = outside.names();
  fs::create_directories(lib->instruments());
  fs::create_symlink(outside.path, lib->instruments() / ".vorn-mcp-staging");

  auto staged = lib->staging();
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().message, (lib->instruments() / ".vorn-mcp-staging").string() + link_sentence);

  Library::make(dir).clean_staging();  // as every server start does
  // clean_staging reports nothing here, so the unchanged folder is the evidence that the link was
  // not followed.
  EXPECT_EQ(outside.names(), before);
  EXPECT_EQ(slurp(outside.path / "sentinel.txt"), "keep");
}

TEST_F(LibraryTest, AnInstrumentFolderMayStillBeALink) {
  // The counterpart to the refused links inside an instrument folder: the folder itself may be a
  // link, and the write lands in its target.
  fs::create_directories(dir / "elsewhere/keys");
  fs::create_directories(lib->instruments());
  fs::create_symlink(dir / "elsewhere/keys", instrument("keys"));
  EXPECT_TRUE(lib->write_atomic(instrument("keys"), "a.txt", "a"));
  EXPECT_EQ(slurp(dir / "elsewhere/keys/a.txt"), "a");
}

// A child publishes and is killed after its k-th rename; the next start
// either finds the old instrument whole or, once definition.json had landed,
// the new one whole, with nothing hidden left.
struct RealPublishTest : PublishTest {
  bool real() const override { return true; }
};

TEST_F(RealPublishTest, CrashAfterEveryRenameRecovers) {
  const std::string old_definition = real_definition("keys", "Old"), new_definition = real_definition("keys", "New");
  const std::vector<std::pair<std::string, std::string>> old_files = {
      {"definition.json", old_definition},
      {"readme.txt", "mine"},
      {"samples/a.wav", "old a"},
      {"summary.txt", "old summary"}};
  const std::vector<std::pair<std::string, std::string>> new_files = {
      {"definition.json", new_definition}, {"samples/a.wav", "A"}, {"samples/b.wav", "B"}};
  // The expected result when the new version wins: readme.txt survives and summary.txt is gone,
  // even though the child dies right after the last rename.
  const std::vector<std::pair<std::string, std::string>> published = {
      {"definition.json", new_definition},
      {"readme.txt", "mine"},
      {"samples/a.wav", "A"},
      {"samples/b.wav", "B"}};
  // a aside, a in, b in, definition aside, definition in.
  const std::size_t renames = 5;
  for (std::size_t k = 0; k <= renames; ++k) {
    // The previous round can leave both folders half moved, so each round starts from fresh
    // copies.
    fs::remove_all(instrument("keys"));
    fs::remove_all(staged);
    for (const auto& [name, bytes] : old_files) put(instrument("keys") / name, bytes);
    stage(new_files);

    // Static, so that the hook can read it without a capture. It is set before the fork and the
    // child inherits the value.
    static std::size_t kill_at;
    kill_at = k;
    // A separate process is killed because SIGKILL allows no destructor or handler to run, which
    // leaves the disk as a real crash would.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      lib->after_publish_step = [](std::size_t done) {
        if (done == kill_at) ::raise(SIGKILL);
      };
      if (kill_at == 0) ::raise(SIGKILL);
      (void)lib->publish(staged, "keys");
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Also guards the count of renames. If publish took fewer than k steps, the child would reach
    // _exit(0) and this would fail.
    ASSERT_TRUE(WIFSIGNALED(status)) << "k=" << k;

    ::testing::internal::CaptureStderr();
    Library::make(dir).clean_staging();
    const std::string said = ::testing::internal::GetCapturedStderr();
    const auto now = tree(instrument("keys"));
    // The move of the definition into place decides. At k = 4 the old definition is set aside and
    // the new one is not yet in, so the old files come back; at k = 5 the new version stands.
    if (k == renames) {
      EXPECT_EQ(now, published) << "k=" << k;
    } else {
      EXPECT_EQ(now, old_files) << "k=" << k;
    }
    if (k == 0) {
      EXPECT_EQ(said, "") << "nothing had begun";
    } else {
      // A recovery is reported in exactly one line, whichever way it went.
      EXPECT_TRUE(said.starts_with("vorn-mcp: ")) << said;
      EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    }
    auto resolved = lib->resolve("keys", "id");
    ASSERT_TRUE(resolved) << "k=" << k << ": " << resolved.error().message;
    EXPECT_EQ(std::get<Folder>(*resolved).definition, k == renames ? new_definition : old_definition);
  }
}

}  // namespace
}  // namespace vorn_mcp::library::test
