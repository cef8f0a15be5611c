/*
 * Runs pruning, locking, opening and stale removal on real files, and the base64 helpers on plain
 * strings. The fixture gives each test an empty directory and back-dates what it puts there,
 * because pruning and stale removal decide by timestamps. Sizes and ages are chosen so that the
 * count of removed entries and the names left behind together show which rule applied. Other
 * servers are played by a second lock attempt, a thread, or process ids placed in file names.
 */
#include "mcp/src/scratch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include "mcp/src/util.h"
#include "test-support/src/program/run_program.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn_mcp;

// Prune's second argument is the moment a call began, and files written after it are spared. No
// file is later than this value, so passing it spares none.
constexpr std::int64_t spare_none = std::numeric_limits<std::int64_t>::max();

struct Folder : ::testing::Test {
  fs::path root;
  void SetUp() override {
    // The process id keeps test processes running side by side apart; the removal that follows
    // clears what an earlier process with the same id may have left.
    root = fs::path(VORN_TEST_BINARY_DIR) / ("scratch-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // The age is set last, since writing the content would reset the modification time to now.
  void file(const fs::path& path, std::size_t bytes, long age_seconds) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
    touch(path, age_seconds);
  }
  static void touch(const fs::path& path, long age_seconds) {
    struct timeval now {};
    ::gettimeofday(&now, nullptr);
    // Sets access and modification time alike, in whole seconds. lutimes changes a link itself and
    // not its target, which the stale-link test needs.
    struct timeval times[2] = {{now.tv_sec - age_seconds, 0}, {now.tv_sec - age_seconds, 0}};
    ::lutimes(path.c_str(), times);
  }
};

TEST_F(Folder, PruneRemovesTheOldestOverTheCapAndAnythingTooOld) {
  // Keeps files for one day (86'400 seconds) under a cap of 1 MiB.
  scratch::Scratch s{root, {86'400, 0}, 1'048'576};
  file(s.renders() / "a.wav", 400 * 1024, 30);
  file(s.renders() / "b.wav", 400 * 1024, 20);
  file(s.renders() / "c.wav", 400 * 1024, 10);
  fs::create_directories(s.renders() / "old-folder");
  touch(s.renders() / "old-folder", 3 * 86'400);
  // The first argument is room wanted for a new file and counts against the cap. 1200 KiB present
  // plus 400 asked is 1600, over 1024; dropping a.wav leaves 1200, dropping b.wav leaves 800, so
  // c.wav stays. The three-day-old directory is neither removed nor counted.
  EXPECT_EQ(s.prune(400 * 1024, spare_none), 2u);
  EXPECT_FALSE(fs::exists(s.renders() / "a.wav"));
  EXPECT_FALSE(fs::exists(s.renders() / "b.wav"));
  EXPECT_TRUE(fs::exists(s.renders() / "c.wav"));
  EXPECT_TRUE(fs::exists(s.renders() / "old-folder"));

  file(s.renders() / "stale.wav", 10, 2 * 86'400);
  // The folder is well under the cap here, so only age can remove the two-day-old file.
  EXPECT_EQ(s.prune(0, spare_none), 1u);
  EXPECT_TRUE(fs::exists(s.renders() / "c.wav"));
  EXPECT_EQ(scratch::Scratch{root / "missing"}.prune(0, spare_none), 0u);
}

// A server killed mid-write leaves its worker's temporary (or its own, the
// worker having renamed into it) behind: the next prune removes it. A live
// writer's temporary counts toward the cap but stays until its time-out.
TEST_F(Folder, PruneRemovesTemporariesTheirWritersLeft) {
  scratch::Scratch s{root, {86'400, 0}, 1'048'576};
  s.writer_timeout = {90, 0};
  const std::string dead = std::to_string(vorn_test::dead_pid());
  const std::string alive = std::to_string(::getpid());
  file(s.renders() / ("a." + dead + ".tmp"), 10, 1);
  // The number right before ".tmp" decides, so this one belongs to the dead process although a
  // live one is named first.
  file(s.renders() / ("b." + alive + "." + dead + ".tmp"), 10, 1);
  file(s.renders() / ("c." + alive + ".tmp"), 800 * 1024, 1);
  // Its writer is alive, but 200 seconds is past the 90-second time-out set above.
  file(s.renders() / ("d." + alive + ".tmp"), 10, 200);
  file(s.renders() / "old.wav", 400 * 1024, 10);
  // The four are a, b, d and old.wav. The live temporary's 800 KiB plus old.wav's 400 KiB pass the
  // 1024 KiB cap, and old.wav is the one that may go.
  EXPECT_EQ(s.prune(0, spare_none), 4u);
  EXPECT_TRUE(fs::exists(s.renders() / ("c." + alive + ".tmp")));
  EXPECT_FALSE(fs::exists(s.renders() / "old.wav")) << "the live temporary's bytes count";
  for (const auto& entry : fs::directory_iterator(s.renders()))
    EXPECT_EQ(entry.path().filename(), "c." + alive + ".tmp");

  // A writer is read only from plain digits between the last two dots, with a non-empty name
  // before them: a sign, a letter, an empty number or a missing stem gives none.
  const std::pair<std::string_view, std::optional<long>> names[] = {
      {"a.123.tmp", 123}, {"a.b.123.tmp", 123}, {"a.wav.4.tmp", 4}, {"123.tmp", std::nullopt},
      {".123.tmp", std::nullopt}, {"a.12x.tmp", std::nullopt}, {"a.+12.tmp", std::nullopt}, {"a..tmp", std::nullopt},
      {"a.123.wav", std::nullopt}, {"a.tmp", std::nullopt},
  };
  for (const auto& [name, writer] : names) EXPECT_EQ(scratch::temporary_writer(name), writer) << name;
}

// Start-up pruning waits for the lock and leaves what another server may
// just have answered with: anything younger than a minute, whatever the cap.
TEST_F(Folder, PruneAtStartSparesTheLastMinuteUnderTheLock) {
  scratch::Scratch s{root, {86'400, 0}, 1'048'576};
  file(s.renders() / "fresh.wav", 2 * 1'048'576, 30);
  file(s.renders() / "older.wav", 10, 120);
  const std::atomic<bool> never{false};
  auto other = s.lock(never, {5, 0});
  ASSERT_TRUE(other);
  std::size_t removed = 99;
  // Has to wait inside the call while `other` holds the lock. `removed` is written on this thread
  // and read only after the join, so it needs no lock of its own.
  std::thread start([&] { removed = s.prune_at_start(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(fs::exists(s.renders() / "older.wav")) << "pruned while another server held the lock";
  { auto released = std::move(*other); }
  start.join();
  // fresh.wav alone is twice the cap, so the ten bytes of older.wav are removed, while fresh.wav
  // at 30 seconds is still within the spared minute.
  EXPECT_EQ(removed, 1u);
  EXPECT_TRUE(fs::exists(s.renders() / "fresh.wav"));
  EXPECT_FALSE(fs::exists(s.renders() / "older.wav"));
}

// Another server's render written after this call began is its fresh answer:
// the cap takes the older renders instead, even when that render alone is
// larger than the cap.
TEST_F(Folder, PruneKeepsWhatArrivedDuringTheCall) {
  scratch::Scratch s{root, {86'400, 0}, 1'048'576};
  file(s.renders() / "old-1.wav", 300 * 1024, 30);
  file(s.renders() / "old-2.wav", 300 * 1024, 20);
  // Five seconds back leaves a margin: back-dating by one second also drops the fraction, so
  // theirs.wav can look almost two seconds old and must still fall after this moment.
  const std::int64_t started = scratch::now_nanos() - 5'000'000'000;
  file(s.renders() / "theirs.wav", 2 * 1'048'576, 1);
  EXPECT_EQ(s.prune(2 * 1'048'576, started), 2u);
  EXPECT_TRUE(fs::exists(s.renders() / "theirs.wav"));
  EXPECT_FALSE(fs::exists(s.renders() / "old-1.wav"));
  EXPECT_FALSE(fs::exists(s.renders() / "old-2.wav"));
}

TEST_F(Folder, LockIsHeldAcrossServersAndGivesUpOnCancelOrTimeout) {
  scratch::Scratch s{root};
  std::atomic<bool> cancelled{false};
  auto first = s.lock(cancelled, {5, 0});
  ASSERT_TRUE(first);
  // A second open file description stands in for another server.
  auto timed_out = s.lock(cancelled, {0, 50'000'000});
  ASSERT_FALSE(timed_out);
  // The error text tells the outcomes apart: "timeout" when the wait runs out, an empty string
  // when the caller cancelled.
  EXPECT_EQ(timed_out.error(), "timeout");
  cancelled = true;
  auto stopped = s.lock(cancelled, {5, 0});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "");
  cancelled = false;
  { auto released = std::move(*first); }
  // The lock went with `released` at the end of its block, so an attempt with no waiting time
  // succeeds.
  EXPECT_TRUE(s.lock(cancelled, {0, 0}));
}

TEST_F(Folder, RemoveStaleNeverFollowsLinks) {
  fs::path work = root / "work";
  file(work / "old-job/part.wav", 4, 2 * 3600);
  // Comes after the file is written, because adding an entry renews the folder's own modification
  // time.
  touch(work / "old-job", 2 * 3600);
  file(work / "new-job/part.wav", 4, 600);
  touch(work / "new-job", 600);
  file(root / "elsewhere/keep.txt", 4, 5 * 3600);
  touch(root / "elsewhere", 5 * 3600);
  fs::create_directory_symlink(root / "elsewhere", work / "link");
  touch(work / "link", 5 * 3600);
  // A link deep inside an old job folder is removed, not walked into.
  fs::create_directory(work / "old-job/deeper");
  fs::create_directory_symlink(root / "elsewhere", work / "old-job/deeper/inner");
  // Creating "deeper" made the folder look new again; without this second back-dating it would be
  // kept.
  touch(work / "old-job", 2 * 3600);
  // With a limit of one hour, the two-hour-old job goes and the ten-minute-old one stays. Both
  // links go as links, leaving the file behind them in place.
  util::remove_stale(work, {3600, 0});
  EXPECT_FALSE(fs::exists(work / "old-job"));
  EXPECT_TRUE(fs::exists(work / "new-job/part.wav"));
  EXPECT_FALSE(fs::is_symlink(work / "link"));
  EXPECT_TRUE(fs::exists(root / "elsewhere/keep.txt"));
}

TEST_F(Folder, OpenMakesPrivateFolders) {
  config::Config config;
  config.scratch = root / "s";
  auto opened = scratch::open(config, static_cast<std::uint32_t>(::getuid()));
  ASSERT_TRUE(opened) << opened.error();
  for (const fs::path& p : {opened->folder, opened->renders(), opened->work()}) {
    struct stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  // The folder exists and belongs to the current user, so naming another user id as the owner must
  // be refused.
  EXPECT_FALSE(scratch::open(config, static_cast<std::uint32_t>(::getuid()) + 1));
  // Pruning uses this time-out to decide when a live writer's temporary may go, so it has to
  // follow the configured render time.
  EXPECT_EQ(opened->writer_timeout, config.render_timeout);
}

// A folder that cannot be made says why, not that it is shared.
TEST_F(Folder, OpenSaysWhyTheFolderCannotBeMade) {
  config::Config config;
  std::ofstream(root / "file") << "x";
  // The parent is a regular file, so creation fails even for root, with the system's "Not a
  // directory" text.
  config.scratch = root / "file" / "s";
  auto refused = scratch::open(config, static_cast<std::uint32_t>(::getuid()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot create the scratch folder " + config.scratch.string() + ": Not a directory");

  // A parent the user may not write; root writes anywhere, so the check runs
  // as nobody there.
  fs::create_directories(root / "locked");
  fs::permissions(root / "locked", fs::perms(0555));
  config.scratch = root / "locked" / "s";
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Giving up root cannot be undone within a process, so a child does it and sends the message
  // back through the pipe.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The group is changed first, because after setuid the process may no longer change it. Exit
    // code 3 marks a failed switch, which the status check below catches.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto got = scratch::open(config, static_cast<std::uint32_t>(::getuid()));
    const std::string text = got ? "opened" : got.error();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string said;
  char buffer[512];
  // Reads until end of file, which arrives only because the parent has closed its own copy of the
  // write end; otherwise the loop would wait forever.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(said, "cannot create the scratch folder " + config.scratch.string() + ": Permission denied");
}

TEST(McpBase64, RoundTripsAndErrors) {
  EXPECT_EQ(util::base64_encode("abc"), "YWJj");
  EXPECT_EQ(util::base64_encode("ab"), "YWI=");
  EXPECT_EQ(util::base64_encode("a"), "YQ==");
  EXPECT_EQ(util::base64_encode(""), "");
  // Decoding skips spaces and newlines; the next lines show that it also accepts missing padding
  // and the URL-safe alphabet.
  EXPECT_EQ(util::base64_decode("YW Jj\n").value(), "abc");
  EXPECT_EQ(util::base64_decode("YQ").value(), "a");
  EXPECT_EQ(util::base64_decode("-_-_").value(), util::base64_decode("+/+/").value());
  // Error offsets count from zero in the input text: the stray 'a' follows four characters, so it
  // is byte 4.
  EXPECT_EQ(util::base64_decode("YQ==a").error(), "base64: data after padding at byte 4");
  EXPECT_EQ(util::base64_decode("YQ*").error(), "base64: unexpected character at byte 2");
}

}  // namespace
