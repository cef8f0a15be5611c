/*
 * Checks where the program keeps its data and where it makes private temporary folders, with the
 * environment variables that steer both set to usable, empty, relative and missing values. The
 * data rule is tested with plain arguments first and then through the process environment. The
 * private-folder test works on real folders, restoring the variables and removing the folders when
 * it ends.
 */
#include "platform/src/folders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using vorn_platform::data_folder;

TEST(DataFolder, FollowsTheOverrideThenXdgThenHome) {
  struct Case {
    std::optional<std::string_view> chosen;
    std::optional<std::string_view> xdg;
    const char* folder;
  };
  // The override is used as it stands, while the other two bases get a folder name appended. An
  // empty or relative value counts as unset and passes the choice on.
  const Case cases[] = {
      {"/data/vorn", "/xdg", "/data/vorn"},
      {"", "/xdg", "/xdg/VORN"},
      {std::nullopt, std::nullopt, "/home/ann/.local/share/VORN"},
      {std::nullopt, "relative/xdg", "/home/ann/.local/share/VORN"},
      {std::nullopt, "", "/home/ann/.local/share/VORN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(data_folder("/home/ann", c.chosen, c.xdg), c.folder) << c.chosen.value_or("-") << " " << c.xdg.value_or("-");
  }
}

TEST(DataFolder, ReadsTheProcessEnvironment) {
  ::setenv("XDG_DATA_HOME", "/var/xdg", 1);
  ::setenv("VORN_DESKTOP_DATA_DIR", "", 1);
  EXPECT_EQ(data_folder("/home/bo"), "/var/xdg/VORN");
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("VORN_DESKTOP_DATA_DIR");
  EXPECT_EQ(data_folder("/home/bo"), "/home/bo/.local/share/VORN");
  const char* home = std::getenv("HOME");
  // Copied before `unsetenv`, because the pointer from `getenv` need not stay valid once the
  // environment changes.
  const std::string kept = home != nullptr ? home : "";
  ::unsetenv("HOME");
  EXPECT_EQ(vorn_platform::home_folder(), std::nullopt);
  if (home != nullptr) ::setenv("HOME", kept.c_str(), 1);
}

}  // namespace

namespace {

// A folder that is removed with what is in it when the test ends.
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vorn-folders-XXXXXX").string();
    // `mkdtemp` replaces the six X's inside `pattern` itself, so it needs a writable buffer.
    path = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    // With an error code `remove_all` reports failure without throwing, which a destructor must
    // not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// Puts a variable back as it was, unset included, even when a failed `ASSERT` leaves the test
// early.
struct Environment {
  const char* name;
  std::optional<std::string> saved;
  explicit Environment(const char* n) : name(n) {
    if (const char* v = std::getenv(n)) saved = v;
  }
  ~Environment() {
    if (saved) ::setenv(name, saved->c_str(), 1);
    else ::unsetenv(name);
  }
};

TEST(PrivateFolder, IsNewClosedToOthersAndFollowsTheBaseRule) {
  // Declared before the folders and so destroyed after them: the folders go first, then the
  // variables return.
  const Environment runtime("XDG_RUNTIME_DIR"), tmp("TMPDIR");
  Scratch closed, open;
  std::filesystem::permissions(closed.path, std::filesystem::perms::owner_all);
  // Mode 0777 makes this folder unfit as a runtime base, yet it is still accepted through TMPDIR.
  std::filesystem::permissions(open.path, std::filesystem::perms::all);
  ::setenv("TMPDIR", open.path.c_str(), 1);

  ::setenv("XDG_RUNTIME_DIR", closed.path.c_str(), 1);
  EXPECT_EQ(vorn_platform::private_base(), closed.path);
  // A runtime folder others may enter is passed over, and so is a relative one.
  ::setenv("XDG_RUNTIME_DIR", open.path.c_str(), 1);
  EXPECT_EQ(vorn_platform::private_base(), open.path);
  ::setenv("XDG_RUNTIME_DIR", "relative", 1);
  ::setenv("TMPDIR", "also-relative", 1);
  EXPECT_EQ(vorn_platform::private_base(), "/tmp");

  ::setenv("XDG_RUNTIME_DIR", closed.path.c_str(), 1);
  auto a = vorn_platform::private_folder("vorn-test-1-");
  auto b = vorn_platform::private_folder("vorn-test-1-");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  // The same prefix twice must give two folders, told apart by the six characters added to it.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), closed.path);
  EXPECT_EQ(a->filename().string().size(), std::string("vorn-test-1-").size() + 6);
  EXPECT_EQ(a->filename().string().rfind("vorn-test-1-", 0), 0u);
  struct stat st{};
  ASSERT_EQ(::lstat(a->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::setenv("XDG_RUNTIME_DIR", (closed.path / "gone").c_str(), 1);
  ::setenv("TMPDIR", (closed.path / "gone").c_str(), 1);
  auto missing = vorn_platform::private_folder("vorn-test-2-");
  ASSERT_FALSE(missing);
  // Both bases are absolute but do not exist. The call fails with the system's text and does not
  // fall back to `/tmp`.
  EXPECT_EQ(missing.error(), "No such file or directory");
}

}  // namespace
