/*
 * Checks that leftovers of ended processes are cleared while a live process's files, this
 * process's own and whatever lies behind a symbolic link stay put. Each clearing test fills a
 * temporary folder with entries named after process ids, runs the clearing call, then checks the
 * count it returns and what is left on disk. Sentinel files in a second folder, reached through
 * links, show whether a removal went through one.
 */
#include "base/src/no_follow.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
namespace vb = vorn_base;

namespace {

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorn-base-XXXXXX").string();
    // mkdtemp replaces the X characters in place and creates the folder, so it needs the writable
    // buffer that data() gives.
    path = ::mkdtemp(pattern.data());
  }
  ~TempFolder() { fs::remove_all(path); }
};

void put(const fs::path& file) { std::ofstream(file) << "x"; }

// The id of a process that has ended and been reaped.
pid_t gone_pid() {
  const pid_t child = ::fork();
  // _exit ends the child without running exit handlers or flushing output buffers copied from the
  // test. The parent then reaps it; an unreaped child would remain as a zombie that still occupies
  // its id.
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

TEST(NoFollow, TemporaryNames) {
  // A pattern holds the text before the id, the text after it and, if given, the one file name it
  // accepts. Thus .song.vornsong.vorn-4242-1.tmp is a dot, a name, .vorn-, the id 4242, a counter
  // and .tmp.
  constexpr vb::TemporaryPattern save{".vorn-", ".tmp"};
  constexpr vb::TemporaryPattern next{".", ".next", "skill-runs.json"};
  constexpr vb::TemporaryPattern mark{".", "", "assistant-used.json"};
  struct Case {
    const char* entry;
    const vb::TemporaryPattern& pattern;
    pid_t writer;
  };
  // 0 means that the entry is not a temporary of that pattern. The counter after the id may be
  // absent but not left blank after its dash, and 12345678901 is refused, being larger than a
  // 32-bit process id.
  const Case cases[] = {
      {".song.vornsong.vorn-4242-1.tmp", save, 4242},
      {".a.vorn-7-0.tmp", save, 7},
      {".a.vorn-7.tmp", save, 7},
      {"song.vornsong.vorn-4242-1.tmp", save, 0},  // not hidden
      {".vorn-4242-1.tmp", save, 0},               // no file name
      {".a.vorn-42x-1.tmp", save, 0},
      {".a.vorn--1.tmp", save, 0},
      {".a.vorn-1-.tmp", save, 0},
      {".a.vorn-mcp-1-2.tmp", save, 0},
      {".tmp", save, 0},
      {".skill-runs.json.99.next", next, 99},
      {".other.json.99.next", next, 0},
      {".skill-runs.json.99-1.next", next, 99},
      {".assistant-used.json.1234", mark, 1234},
      {".assistant-used.json.", mark, 0},
      {".assistant-used.json", mark, 0},
      {".assistant-used.json.12345678901", mark, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(vb::temporary_writer(c.entry, c.pattern), c.writer) << c.entry;
}

TEST(NoFollow, ClearsOnlyTheDeadWritersPlainFiles) {
  TempFolder dir;
  // The parent stands for a live writer other than this process, whose own id must be spared too.
  const std::string dead = std::to_string(gone_pid()), alive = std::to_string(::getppid()),
                    own = std::to_string(::getpid());
  constexpr vb::TemporaryPattern save{".vorn-", ".tmp"};
  put(dir.path / (".a.vorn-" + dead + "-1.tmp"));
  put(dir.path / (".b.vorn-" + dead + "-2.tmp"));
  put(dir.path / (".a.vorn-" + alive + "-1.tmp"));
  put(dir.path / (".a.vorn-" + own + "-1.tmp"));
  put(dir.path / (".a." + dead + ".next"));
  put(dir.path / "outside");
  // The link and the folder below carry fitting names of a dead writer, so their kind alone keeps
  // them.
  fs::create_symlink(dir.path / "outside", dir.path / (".c.vorn-" + dead + "-3.tmp"));
  fs::create_directory(dir.path / (".d.vorn-" + dead + "-4.tmp"));

  EXPECT_EQ(vb::clear_stale_temporaries(dir.path, save), 2u);
  for (const std::string& kept : {".a.vorn-" + alive + "-1.tmp", ".a.vorn-" + own + "-1.tmp", ".a." + dead + ".next",
                                  ".c.vorn-" + dead + "-3.tmp", ".d.vorn-" + dead + "-4.tmp", std::string("outside")}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path / kept))) << kept;
  }
  EXPECT_FALSE(fs::exists(dir.path / (".a.vorn-" + dead + "-1.tmp")));

  // A folder that is a link is not cleared through.
  TempFolder away;
  put(away.path / (".a.vorn-" + dead + "-1.tmp"));
  fs::create_symlink(away.path, dir.path / "link");
  EXPECT_EQ(vb::clear_stale_temporaries(dir.path / "link", save), 0u);
  EXPECT_TRUE(fs::exists(away.path / (".a.vorn-" + dead + "-1.tmp")));
}

TEST(NoFollow, ClearsTheDeadWritersFoldersWithWhatTheyHoldNeverThroughALink) {
  TempFolder dir, away;
  const std::string dead = std::to_string(gone_pid()), alive = std::to_string(::getppid());
  constexpr vb::TemporaryPattern staging{"-stems-", ".tmp", "vorn"};
  fs::create_directories(dir.path / (".vorn-stems-" + dead + "-0.tmp") / "inner");
  put(dir.path / (".vorn-stems-" + dead + "-0.tmp") / "inner" / "Drums.wav");
  put(away.path / "sentinel");
  fs::create_symlink(away.path, dir.path / (".vorn-stems-" + dead + "-0.tmp") / "away");
  fs::create_directory(dir.path / (".vorn-stems-" + alive + "-1.tmp"));
  put(dir.path / (".vorn-stems-" + dead + "-2.tmp"));
  fs::create_symlink(away.path, dir.path / (".vorn-stems-" + dead + "-3.tmp"));

  // Asking for folders turns the choice round: the plain file and the link with a dead writer's id
  // stay. The count is of cleared top folders, not of what they held.
  EXPECT_EQ(vb::clear_stale_temporaries(dir.path, staging, vb::Temporaries::folders), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / (".vorn-stems-" + dead + "-0.tmp"))));
  for (const std::string& kept : {".vorn-stems-" + alive + "-1.tmp", ".vorn-stems-" + dead + "-2.tmp",
                                  ".vorn-stems-" + dead + "-3.tmp"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(away.path / "sentinel"));
}

TEST(NoFollow, ClearsTheFoldersADeadWriterNamesNeverItsOwnNorThroughALink) {
  TempFolder dir, away;
  // These folder names have no counter, so the link beside the dead writer's folder needs the id
  // of a second ended process.
  const std::string dead = std::to_string(gone_pid()), linked = std::to_string(gone_pid()),
                    alive = std::to_string(::getppid()), own = std::to_string(::getpid());
  // The callback decides which entries count: it skips the four characters of run- and reads the
  // id, and returns 0 for other names, which leaves the other- folder in place.
  const auto writer_of = [](std::string_view entry) -> pid_t {
    return entry.starts_with("run-") ? vb::process_id_of(entry.substr(4)) : 0;
  };
  fs::create_directories(dir.path / ("run-" + dead) / "inner");
  put(dir.path / ("run-" + dead) / "inner" / "take.wav");
  put(away.path / "sentinel");
  fs::create_symlink(away.path, dir.path / ("run-" + dead) / "away");
  for (const std::string& live : {alive, own}) fs::create_directory(dir.path / ("run-" + live));
  fs::create_directory(dir.path / ("other-" + dead));
  fs::create_symlink(away.path, dir.path / ("run-" + linked));

  EXPECT_EQ(vb::clear_stale_folders(dir.path, writer_of), 1u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / ("run-" + dead))));
  for (const std::string& kept : {"run-" + alive, "run-" + own, "other-" + dead, "run-" + linked}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path / kept))) << kept;
  }
  EXPECT_TRUE(fs::exists(away.path / "sentinel"));

  // Nor is a folder that is itself a link cleared through.
  fs::create_directory(away.path / ("run-" + dead));
  fs::create_symlink(away.path, dir.path / "link");
  EXPECT_EQ(vb::clear_stale_folders(dir.path / "link", writer_of), 0u);
  EXPECT_TRUE(fs::exists(away.path / ("run-" + dead)));
}

TEST(NoFollow, RemoveTreeNeverFollowsALink) {
  TempFolder dir, away;
  put(away.path / "sentinel");
  fs::create_directories(dir.path / "tree/inner");
  put(dir.path / "tree/inner/file");
  fs::create_symlink(away.path, dir.path / "tree/inner/away");
  fs::create_symlink(away.path, dir.path / "top-link");
  // The removals below work by name relative to this descriptor, which the caller has to close. A
  // negative result means that the folder was not opened, as for the link at the end.
  const int fd = vb::open_real_folder(dir.path);
  ASSERT_GE(fd, 0);
  vb::remove_tree_at(fd, "tree");
  // Given a link as the top name, the call removes the link and leaves its target.
  vb::remove_tree_at(fd, "top-link");
  ::close(fd);
  EXPECT_FALSE(fs::exists(dir.path / "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path / "top-link")));
  EXPECT_TRUE(fs::exists(away.path / "sentinel"));
  fs::create_symlink(away.path, dir.path / "again");
  EXPECT_LT(vb::open_real_folder(dir.path / "again"), 0);
}

}  // namespace
