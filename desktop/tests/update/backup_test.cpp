// The file-system steps the updater and the Library backup share, the
// snapshot inventory, and the snapshot itself on real folders.
#include "desktop/src/update/backup/backup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/src/update/folders.h"
#include "desktop/src/update/relaunch.h"
#include "desktop/tests/update/feed_fixture.h"
#include "test-support/src/temp_folder.h"

namespace vorn_desktop::update {
namespace {

namespace fs = std::filesystem;

using feed_testing::put;
using feed_testing::slurp;

// Runs the command through the shell and returns its standard output. The exit status is dropped,
// so a command that fails shows up only as text that does not match in the calling test.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buffer[4096];
  // Reads until end of file, so the call also waits for the command to finish writing. A trailing
  // newline stays in the result.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The permission bits with setuid, setgid and sticky, without the file type. lstat reads a link's
// own mode, not that of its target.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(UpdateFolders, PrivateScratchLockAndSwap) {
  vorn_test::TempFolder dir;
  fs::create_directory(dir / "open");
  // Set explicitly because create_directory's mode passes through the umask. 0755 then shows that
  // private_dir accepts an existing folder and leaves its mode alone, while a folder it makes gets
  // 0700.
  fs::permissions(dir / "open", fs::perms(0755));
  EXPECT_TRUE(private_dir(dir / "open"));
  EXPECT_EQ(mode_of(dir / "open"), 0755u);
  EXPECT_TRUE(private_dir(dir / "new"));
  EXPECT_EQ(mode_of(dir / "new"), 0700u);
  put(dir / "file", "x");
  // A link to a real folder is refused with the same error as a plain file, so private_dir does
  // not accept a folder reached through a link as its last step.
  fs::create_directory_symlink(dir / "open", dir / "link");
  EXPECT_EQ(private_dir(dir / "file").error(), "File exists (os error 17)");
  EXPECT_EQ(private_dir(dir / "link").error(), "File exists (os error 17)");
  // Only the last component is made; a missing parent is an error.
  EXPECT_FALSE(private_dir(dir / "missing" / "child"));

  // A fixed clock makes the scratch name predictable (label, process id, nanoseconds) and lets a
  // second call produce the very same name.
  const NanoClock same = [] { return vorn_base::Result<std::uint64_t>(1234567890123456789u); };
  auto first = scratch(dir.path, ".snapshot", same);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path().filename(), ".snapshot-" + std::to_string(::getpid()) + "-1234567890123456789");
  EXPECT_EQ(mode_of(first->path()), 0700u);
  EXPECT_FALSE(scratch(dir.path, ".snapshot", same));  // the same nanosecond collides
  // A failing clock ends the call, and its error comes back unchanged.
  const NanoClock early = [] { return vorn_base::Result<std::uint64_t>(std::unexpected(std::string("early"))); };
  EXPECT_EQ(scratch(dir.path, ".snapshot", early).error(), "early");
  // The path is copied out first because the Scratch is then moved away. The moved-to object dies
  // at the end of its block and takes the folder with it.
  const fs::path gone = first->path();
  { Scratch dropped = std::move(*first); }
  EXPECT_FALSE(fs::exists(gone));

  // The install lock: one holder, in this process or another.
  fs::create_directory(dir / ".vorn-update-7-1");
  put(dir / ".vorn-update-7-1" / "VORN.app" / "x", "old");
  {
    // The lock lives as long as this object, so the inner block decides when it is released.
    auto held = InstallLock::acquire(dir.path);
    ASSERT_TRUE(held) << held.error();
    EXPECT_FALSE(fs::exists(dir / ".vorn-update-7-1"));  // a killed install's staging
    // The holder is this very process, and a second acquire is refused all the same.
    EXPECT_EQ(InstallLock::acquire(dir.path).error(), install_busy);
    EXPECT_EQ(slurp(held->path()), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(dir / std::string(install_lock_name)));
  // The temporary lock is dropped at the end of this statement, which leaves the lock free for the
  // other process below.
  EXPECT_TRUE(InstallLock::acquire(dir.path));
  // The thread only hosts the blocking shell command. The command signals through the file "held"
  // that it has the lock, and lets go once "release" appears.
  std::thread holder([&] {
    run(feed_testing::holding(dir / std::string(install_lock_name), dir / "held", dir / "release"));
  });
  // EXPECT rather than ASSERT: an early return here would destroy a thread that is still joinable,
  // which terminates the whole test program. "release" must also be written before the join, or
  // the join would wait on a holder that was never told to stop.
  EXPECT_TRUE(feed_testing::wait_for(dir / "held")) << "the other holder never took the lock";
  EXPECT_EQ(InstallLock::acquire(dir.path).error(), install_busy);
  put(dir / "release", "");
  holder.join();

  // The swap: folders and files, never a path with itself or with nothing.
  put(dir / "a" / "one", "1");
  put(dir / "b" / "two", "2");
  ASSERT_TRUE(exchange(dir / "a", dir / "b"));
  EXPECT_TRUE(fs::exists(dir / "a" / "two"));
  EXPECT_TRUE(fs::exists(dir / "b" / "one"));
  put(dir / "f1", "first");
  // The two sides need not be of the same kind: after this, "a" is the file and "f1" is the folder
  // holding "two".
  ASSERT_TRUE(exchange(dir / "f1", dir / "a"));
  EXPECT_EQ(slurp(dir / "a"), "first");
  EXPECT_EQ(exchange(dir / "b", dir / "b").error(),
            "The disk could not switch versions safely. Invalid argument (os error 22). Try an install folder on a local "
            "disk.");
  EXPECT_EQ(exchange(dir / "b", dir / "nothing").error(),
            "The disk could not switch versions safely. No such file or directory (os error 2). Try an install folder "
            "on a local disk.");
  // The refused swaps left the folder and its content where they were.
  EXPECT_TRUE(fs::exists(dir / "b" / "one"));
}

// Root passes a read-only folder's permissions, so there the refusal is
// shown on a read-only mount, in a child with a mount namespace of its own
// (CI runs as root).
TEST(UpdateFolders, AReadOnlyFolderRefusesTheInstallLock) {
  vorn_test::TempFolder dir;
  fs::create_directory(dir / "ro");
  // For an ordinary user mode 0500 is enough: the lock file cannot be created, and that refusal is
  // reported with the same text as a lock held by someone else.
  if (::geteuid() != 0) {
    fs::permissions(dir / "ro", fs::perms(0500));
    EXPECT_EQ(InstallLock::acquire(dir / "ro").error(), install_busy);
    return;
  }
  // The mount changes happen in a child so that the test process keeps its own view of the file
  // system.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: first a mount namespace of its own, then every mount made private so that
    // nothing propagates back, and only then the read-only tmpfs over the folder. Exit code 77
    // means the machine does not permit this setup, and the parent turns it into a skip.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (dir / "ro").c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
      ::_exit(77);
    // The child reports by exit code: 0 for the expected refusal, 1 if the lock was taken, 2 for
    // some other error. _exit skips destructors, so the child does not delete the temporary folder
    // it shares with the parent.
    const auto got = InstallLock::acquire(dir / "ro");
    ::_exit(got ? 1 : got.error() == install_busy ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child ended by a signal has no exit code to read, so that is a failure of its own.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(UpdateRelaunch, TheReplacedProcessIsAwaitedOnce) {
  // The value must be a whole signed number that fits 32 bits. One leading sign is fine, while
  // trailing letters, two signs or 99999999999 (above 2147483647) mean there is nothing to wait
  // for.
  const struct {
    const char* value;
    bool waits;
  } cases[] = {{"123", true}, {"+123", true}, {"-123", true}, {"", false},
               {"12a", false}, {"99999999999", false}, {"+-1", false}};
  for (const auto& c : cases) {
    std::map<std::string, std::string, std::less<>> environment{{"VORN_REPLACING_PID", c.value}, {"HOME", "/h"}};
    int asked = 0, paused = 0;
    bool gave_up = false;
    const std::int32_t parent = c.value[0] == '-' ? -123 : 123;
    // The parent is reported as the awaited process twice and as 1 on the third call. A valid
    // value therefore gives two pauses: ask, pause, ask, pause, ask, done.
    ParentWait wait{[&] { return ++asked < 3 ? parent : 1; }, [&] { ++paused; }, [&] { gave_up = true; }};
    wait_for_parent(environment, wait);
    // A valid value is removed from the environment once used, which makes the wait happen only
    // once. An invalid one is left in place.
    EXPECT_EQ(environment.contains("VORN_REPLACING_PID"), !c.waits) << c.value;
    EXPECT_EQ(paused, c.waits ? 2 : 0) << c.value;
    EXPECT_FALSE(gave_up);
  }
  std::map<std::string, std::string, std::less<>> environment{{"VORN_REPLACING_PID", "7"}};
  int paused = 0;
  bool gave_up = false;
  // A parent that never goes away: the wait is bounded at 600 pauses and then calls the give-up
  // function.
  wait_for_parent(environment, ParentWait{[] { return 7; }, [&] { ++paused; }, [&] { gave_up = true; }});
  EXPECT_EQ(paused, 600);
  EXPECT_TRUE(gave_up);
}

}  // namespace
}  // namespace vorn_desktop::update

namespace vorn_desktop::update::backup {
namespace {

namespace fs = std::filesystem;
using update::put;

// An independent computation of the expected inventory. The quoted heredoc marker keeps the shell
// from expanding anything in the script, and the folder stands in single quotes, so its path must
// not contain one. The skip list holds paths relative to the root, while .DS_Store is left out at
// every depth. Keys are sorted component by component: "a/b" comes before "a b", though a plain
// byte sort would reverse them, since a space is below a slash.
std::string oracle_inventory(const fs::path& folder) {
  // hashlib and a walk of our own rules: every folder and file, the skipped
  // files left out, paths in component order.
  return update::run("/usr/bin/python3 - '" + folder.string() + R"(' <<'EOF'
import hashlib, json, os, sys
root = sys.argv[1]
skip = {"agent.sock", "agent-socket", ".import.lock", "settings.lock", "agent-session", "skill-runs.lock",
        "songs/index.lock", "current-loop.lock", "agent-session.sock"}
out = {}
for here, dirs, files in os.walk(root):
    for d in dirs:
        out[os.path.relpath(os.path.join(here, d), root)] = "Directory"
    for f in files:
        rel = os.path.relpath(os.path.join(here, f), root)
        if f == ".DS_Store" or rel in skip:
            continue
        data = open(os.path.join(here, f), "rb").read()
        out[rel] = {"File": {"bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}}
print(json.dumps({k: out[k] for k in sorted(out, key=lambda p: [c.encode() for c in p.split("/")])},
                 separators=(",", ":")))
EOF)");
}

// Prints with the same separators as the oracle, so the two texts can be compared directly, and a
// wrong order of entries fails as well as a wrong entry.
std::string entries_text(const fs::path& snapshot) {
  // The entries member of the written file, by python's own reading, keys in
  // the file's order.
  return update::run("/usr/bin/python3 -c 'import json,sys,collections; m=json.load(open(sys.argv[1]), "
                     "object_pairs_hook=collections.OrderedDict); print(json.dumps(m[\"entries\"], "
                     "separators=(\",\",\":\")))' '" +
                     (snapshot / "snapshot.json").string() + "'");
}

// Each test gets an empty folder named Library in a temporary parent. Backups land beside it in
// "VORN Backups", inside the same temporary folder.
struct Snapshots : ::testing::Test {
  vorn_test::TempFolder dir;
  fs::path data;
  // The caller's VORN_LIBRARY_DIR, kept so that TearDown can put it back; no value means it was
  // not set. The tests must start without it because snapshot reads it.
  std::optional<std::string> library_dir;
  void SetUp() override {
    data = dir / "Library";
    fs::create_directory(data);
    if (const char* v = std::getenv("VORN_LIBRARY_DIR")) library_dir = v;
    ::unsetenv("VORN_LIBRARY_DIR");
  }
  void TearDown() override {
    if (library_dir) ::setenv("VORN_LIBRARY_DIR", library_dir->c_str(), 1);
    else ::unsetenv("VORN_LIBRARY_DIR");
  }
  // A missing backups folder gives an empty list rather than an exception, so this can be called
  // before the first snapshot. Names come in directory order, which is unspecified.
  std::vector<std::string> backups() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir / "VORN Backups", ec); !ec && it != fs::directory_iterator(); ++it)
      names.push_back(it->path().filename());
    return names;
  }
};

// Entries go in out of order and must come out in component order: "a", "a/b", "a b".
TEST(SnapshotInventory, OrderWritingAndReading) {
  Inventory entries;
  entries["a b"] = Directory{};
  entries["a/b"] = File{3, std::string(64, 'f')};
  entries["a"] = Directory{};
  Manifest m{2, 1700000000123, "0.9.21", entries};
  const auto text = write_manifest(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"schema":2,"createdMs":1700000000123,"reader":"0.9.21","entries":{"a":"Directory","a/b":)"
                   R"({"File":{"bytes":3,"sha256":")" + std::string(64, 'f') + R"("}},"a b":"Directory"}})");
  const auto back = read_manifest(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->entries, entries);
  EXPECT_EQ(back->created_ms, 1700000000123u);

  // The byte 0xff occurs in no valid UTF-8 text, so the path cannot be written as JSON and the
  // whole manifest is refused.
  m.entries["bad\xff"] = Directory{};
  EXPECT_EQ(write_manifest(m).error(), "path contains invalid UTF-8 characters");

  // Unknown members are ignored, both at the top and inside a File. Missing members, a repeated
  // field of the manifest or of a File, an unknown kind, an entry with two kinds, a negative time
  // and text after the closing brace are refused.
  const struct {
    const char* text;
    bool read;
  } cases[] = {
      {R"({"entries":{},"reader":"x","createdMs":5,"schema":2,"extra":[1]})", true},
      {R"({"schema":2,"createdMs":5,"reader":"x","entries":{"a":"Directory","a":{"File":{"bytes":1,"sha256":"s","x":0}}}})", true},
      {R"({"schema":2,"schema":2,"createdMs":5,"reader":"x","entries":{}})", false},
      {R"({"schema":2,"createdMs":5,"reader":"x"})", false},
      {R"({"schema":2,"createdMs":5,"reader":"x","entries":{"a":"Folder"}})", false},
      {R"({"schema":2,"createdMs":5,"reader":"x","entries":{"a":{"File":{"bytes":1}}}})", false},
      {R"({"schema":2,"createdMs":5,"reader":"x","entries":{"a":{"File":{"bytes":1,"sha256":"s"},"Directory":1}}})", false},
      {R"({"schema":2,"createdMs":5,"reader":"x","entries":{"a":{"File":{"bytes":1,"bytes":2,"sha256":"s"}}}})", false},
      {R"({"schema":2,"createdMs":-5,"reader":"x","entries":{}})", false},
      {R"({"schema":2,"createdMs":5,"reader":"x","entries":{}} x)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_manifest(c.text).has_value(), c.read) << c.text;
  // A path given twice: the later wins.
  const auto twice = read_manifest(cases[1].text);
  ASSERT_TRUE(twice);
  EXPECT_TRUE(std::holds_alternative<File>(twice->entries.at("a")));
}

TEST_F(Snapshots, ACopyAndItsInventoryMatchTheOracle) {
  auto empty = snapshot(data, "0.9.21");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_NE(update::slurp(*empty / "snapshot.json").find(R"("entries":{}})"), std::string::npos);
  EXPECT_EQ(entries_text(*empty), "{}\n");
  EXPECT_EQ(empty->filename().string().rfind("Library-", 0), 0u);

  put(data / "settings.json", "{\"a\": 1}");
  put(data / "a" / "b", "nested");
  put(data / "a b", std::string(3 << 20, 'x'));  // past one read's chunk
  put(data / ".DS_Store", "finder");
  put(data / "songs" / ".DS_Store", "finder");
  put(data / "songs" / "index.lock", "");
  // Skipped names are matched against the whole relative path, so settings.lock is left out only
  // at the top of the Library.
  put(data / "songs" / "settings.lock", "kept: only the top one is the app's");
  put(data / "songs" / "archive.lock", "kept");
  put(data / "agent-session.sock", "a regular file of that name is skipped");
  put(data / "settings.lock", "");
  // An empty folder has no file to imply it, so it must appear as an entry of its own.
  fs::create_directory(data / "empty");
  // A mode that a freshly created file would not normally get, so that the copy shows whether
  // modes are carried over.
  fs::permissions(data / "a" / "b", fs::perms(0640));
  auto made = snapshot(data, "0.9.21");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(entries_text(*made), oracle_inventory(data));
  // The oracle leaves out skipped files on both sides, so this comparison cannot notice one that
  // was copied by mistake. The existence checks that follow do.
  EXPECT_EQ(oracle_inventory(*made / "Library"), oracle_inventory(data));
  EXPECT_FALSE(fs::exists(*made / "Library" / ".DS_Store"));
  EXPECT_FALSE(fs::exists(*made / "Library" / "songs" / "index.lock"));
  EXPECT_TRUE(fs::exists(*made / "Library" / "songs" / "settings.lock"));
  EXPECT_EQ(update::mode_of(*made / "Library" / "a" / "b"), 0640u);
  EXPECT_EQ(update::mode_of(dir / "VORN Backups"), 0700u);
  // The empty snapshot and this one, with no scratch folder left between them.
  EXPECT_EQ(backups().size(), 2u);
}

TEST_F(Snapshots, LinksAndSpecialFilesRefuseTheWholeSnapshot) {
  put(data / "songs" / "one.json", "{}");
  // The quote in the name shows that the path is escaped inside the error message.
  fs::create_symlink("/etc/passwd", data / "songs" / "pass\"wd");
  // No snapshot has run yet, so this list is empty.
  const auto before = backups();
  EXPECT_EQ(snapshot(data, "0.9.21").error(),
            "Cannot include a link or special file in the Library backup (\"songs/pass\\\"wd\").");
  fs::remove(data / "songs" / "pass\"wd");
  ASSERT_EQ(::mkfifo((data / "pipe").c_str(), 0600), 0);
  EXPECT_EQ(snapshot(data, "0.9.21").error(), "Cannot include a link or special file in the Library backup (\"pipe\").");
  fs::remove(data / "pipe");
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // As a regular file this name is skipped, but a socket under it refuses the snapshot: the kind
  // of file is judged before the skip list can excuse it.
  const std::string socket_path = (data / "agent-session.sock").string();
  // Strictly less, because the copy below also writes the terminating null.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, socket_path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(snapshot(data, "0.9.21").error(),
            "Cannot include a link or special file in the Library backup (\"agent-session.sock\").");
  ::close(s);
  // Only the backups folder itself was made; no scratch or snapshot stays.
  EXPECT_EQ(backups(), before);
}

TEST_F(Snapshots, WhereTheBackupsMayGo) {
  const fs::path named = dir / "VORN Backups";
  // The backups go into "VORN Backups" beside the Library, so a Library of that name would contain
  // its own backups. It is refused even before the folder exists.
  EXPECT_EQ(root(named).error(), "The Library and backups need separate folders.");
  EXPECT_EQ(root("/").error(), "Missing Library parent.");
  // The link is made before its target exists; once the target is there, the alias leads to the
  // backups folder and is refused despite its different name.
  fs::create_directory_symlink(dir / "VORN Backups" , dir / "alias");
  fs::create_directories(dir / "VORN Backups");
  EXPECT_EQ(root(dir / "alias").error(), "The Library and backups need separate folders.");

  ::setenv("VORN_LIBRARY_DIR", (dir / "elsewhere").c_str(), 1);
  // With the instruments elsewhere a copy of this folder would be incomplete, so the snapshot is
  // refused. A variable that names the Library itself, as in the last case, is accepted.
  EXPECT_EQ(snapshot(data, "0.9.21").error(),
            "VORN uses a separate instrument Library. Backup and restore require instruments and songs in the same "
            "Library folder.");
  ::setenv("VORN_LIBRARY_DIR", "", 1);
  EXPECT_TRUE(snapshot(data, "0.9.21"));
  ::setenv("VORN_LIBRARY_DIR", data.c_str(), 1);
  EXPECT_TRUE(snapshot(data, "0.9.21"));
}

TEST_F(Snapshots, TheGuardTakesTheRunningAppsLocks) {
  {
    auto guard = exclusive(data);
    ASSERT_TRUE(guard) << guard.error();
    // One lock each for the settings and the current loop. The song index adds a third only when
    // the songs folder exists.
    EXPECT_EQ(guard->size(), 2u);
    EXPECT_TRUE(fs::exists(data / "settings.lock") && fs::exists(data / "current-loop.lock"));
    EXPECT_EQ(exclusive(data).error(), "Quit VORN before changing its Library.");
  }
  fs::create_directory(data / "songs");
  // The temporary guard releases its locks at once but leaves songs/index.lock on disk, which must
  // go first because fs::remove deletes only empty folders.
  EXPECT_EQ(exclusive(data)->size(), 3u);
  fs::remove(data / "songs" / "index.lock");
  fs::remove(data / "songs");
  put(data / "songs", "a file");
  EXPECT_EQ(exclusive(data).error(), "Check the songs directory.");
  put(data / "file", "x");
  EXPECT_EQ(exclusive(data / "file").error(), "Expected a Library folder.");

  fs::remove(data / "songs");
  // The other process holds just one of the locks, and that is enough to refuse the whole guard.
  std::thread holder(
      [&] { update::run(feed_testing::holding(data / "settings.lock", dir / "held", dir / "release")); });
  EXPECT_TRUE(feed_testing::wait_for(dir / "held")) << "the other holder never took the lock";
  EXPECT_EQ(exclusive(data).error(), "Quit VORN before changing its Library.");
  put(dir / "release", "");
  holder.join();
}

TEST_F(Snapshots, AFileThatChangesSizeWhileReadIsRefused) {
  put(data / "growing", std::string(4 << 20, 'g'));
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> changes{0};
  // Every write moves the file's size, so any walk that reads while the
  // writer runs reads past the size it measured; a writer that only swung
  // between two sizes left a window a busy machine could miss 50 times.
  std::thread writer([&] {
    // With O_APPEND each write lands at the current end, even after the file was cut back. A plain
    // offset would stay near 32 MiB and leave a hole.
    const int fd = ::open((data / "growing").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    const std::string block(1 << 16, 'h');
    struct stat st {};
    while (!stop && ::fstat(fd, &st) == 0) {
      // The file grows from 4 MiB in steps of 64 KiB, so after 448 writes it reaches 32 MiB, is
      // cut back to 4 MiB and starts again.
      const bool grown = st.st_size >= (32 << 20);
      if (grown ? ::ftruncate(fd, 4 << 20) != 0 : ::write(fd, block.data(), block.size()) < 0) break;
      changes.fetch_add(1, std::memory_order_relaxed);
    }
    ::close(fd);
  });
  while (changes.load(std::memory_order_relaxed) == 0) std::this_thread::yield();
  bool seen = false;
  // Bounded, so a walk that never notices the change fails the test instead of hanging it. Each
  // attempt starts from an empty inventory.
  for (int attempt = 0; attempt < 2000 && !seen; ++attempt) {
    Inventory inventory;
    const auto done = walk(data, "", std::nullopt, inventory);
    seen = !done;
    // Anything else refused is a fault of its own, not a miss to retry.
    if (seen) {
      EXPECT_EQ(done.error(), "A Library file changed during backup.");
    }
  }
  // The writer has to be finished before the next part, which needs a file that holds still. No
  // ASSERT may stand between the thread's start and this join.
  stop = true;
  writer.join();
  EXPECT_TRUE(seen);

  // A copy that no longer matches what was expected of it.
  Inventory expected;
  ASSERT_TRUE(walk(data, "", std::nullopt, expected));
  put(data / "growing", "short");
  EXPECT_EQ(verified_copy(data, dir / "copy", expected).error(),
            "A Library file is missing, changed or incomplete. The current Library is unchanged.");
}

}  // namespace
}  // namespace vorn_desktop::update::backup

namespace vorn_desktop::update::backup {
namespace {

// A run killed while it fills its scratch folder, as a snapshot or restore
// killed mid-copy is: the folder keeps the dead run's name.
void killed_in_scratch(const fs::path& parent, std::string_view label) {
  // SIGKILL cannot be caught, so no destructor runs and the scratch folder stays behind with the
  // child's process id in its name.
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto made = scratch(parent, label);
    if (made) std::ofstream(made->path() / "half-copied") << "x";
    ::raise(SIGKILL);
    ::_exit(1);
  }
  // Waiting also reaps the child, so when this returns the id in the folder's name no longer
  // belongs to it.
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// Sorted, so results can be compared as sets. Unlike backups(), it throws when the folder is
// missing.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

// The next snapshot, restore or desktop start removes every scratch folder a
// killed run left; finished snapshots, a live run's folder and anything
// through a link stay.
TEST_F(Snapshots, WhatKilledRunsLeftGoesAtTheNextRun) {
  put(data / "songs/index.json", "{}");
  const fs::path backups = dir / "VORN Backups";
  // The commands take their environment as a map, so the Library is chosen here without touching
  // the process environment.
  const std::map<std::string, std::string, std::less<>> environment{{"VORN_DESKTOP_DATA_DIR", data.string()}};
  auto finished = snapshot(data, "0.9.21");
  ASSERT_TRUE(finished) << finished.error();
  const std::string kept = finished->filename();
  struct Case {
    const char* what;
    std::function<bool()> next_run;
  };
  std::ostringstream out;
  // Each entry is one way a later run can begin. All must leave the same state behind, so one loop
  // body checks them all.
  const std::vector<Case> cases{
      {"snapshot", [&] { return std::holds_alternative<Done>(cli({"vorn-desktop", "--snapshot-library"}, environment, "0.9.21", out)); }},
      {"restore",
       [&] {
         return std::holds_alternative<Done>(
             cli({"vorn-desktop", "--restore-library", kept, "--keep-current"}, environment, "0.9.21", out));
       }},
      {"desktop start",
       [&] {
         clear_killed_copies(data);
         return true;
       }},
  };
  fs::create_directory(dir / "elsewhere");
  put(dir / "elsewhere/keep", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int k = 0; k < 3; ++k) {
      // Snapshots fill their scratch inside the backups folder, restores beside the Library
      // itself. Both places must be cleared.
      killed_in_scratch(backups, ".snapshot");
      killed_in_scratch(dir.path, ".restore");
    }
    // Ours is alive, and a link named like a leftover is never followed.
    auto live = scratch(backups, ".snapshot");
    ASSERT_TRUE(live);
    std::error_code ignored;
    // Takes away the link from the previous round, and the link alone, not its target. The first
    // round has none, so the error is ignored. The number is above any process id Linux hands out,
    // so the name looks like that of a dead run.
    fs::remove(backups / ".snapshot-999999999-1", ignored);
    fs::create_directory_symlink(dir / "elsewhere", backups / ".snapshot-999999999-1");
    // Taken before the run, because a run may add a snapshot of its own. Only the earlier ones are
    // required to survive.
    std::set<std::string> finished_before;
    for (const std::string& name : names_in(backups))
      if (name.starts_with("Library-")) finished_before.insert(name);

    ASSERT_TRUE(c.next_run());
    std::set<std::string> hidden;
    for (const std::string& name : names_in(backups))
      if (name.starts_with(".")) hidden.insert(name);
    // An exact match: the dead runs' folders are gone, while the live scratch and the link remain.
    EXPECT_EQ(hidden, (std::set<std::string>{live->path().filename(), ".snapshot-999999999-1"}));
    for (const std::string& name : names_in(dir.path)) EXPECT_FALSE(name.starts_with(".restore-")) << name;
    for (const std::string& name : finished_before) EXPECT_TRUE(fs::exists(backups / name / "snapshot.json")) << name;
    // The file behind the link is still there, so the cleanup did not reach through it.
    EXPECT_TRUE(fs::exists(dir / "elsewhere/keep"));
  }
}

// No argument, a shortened name, a different case, the command in second place and a stray byte in
// front all count as no command: the match is exact and looks only at the argument after the
// program name.
TEST(BackupCommand, OnlyTheFirstArgumentNamesACommand) {
  const std::map<std::string, std::string, std::less<>> environment{{"HOME", "/nonexistent-home"}};
  std::ostringstream out;
  for (std::vector<std::string> arguments :
       {std::vector<std::string>{"vorn-desktop"}, {"vorn-desktop", "--snapshot"}, {"vorn-desktop", "--Snapshot-library"},
        {"vorn-desktop", "x", "--snapshot-library"}, {"vorn-desktop", "\xff--snapshot-library"}}) {
    EXPECT_TRUE(std::holds_alternative<NotACommand>(cli(arguments, environment, "0.9.21", out))) << arguments.back();
  }
  // When nothing matched, nothing is printed either, so an ordinary start stays silent.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace vorn_desktop::update::backup
