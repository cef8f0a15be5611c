#include "platform/src/folders.h"

#include <gtest/gtest.h>

namespace {

using vorn_platform::data_folder;

TEST(DataFolder, FollowsTheOverrideThenXdgThenHome) {
  struct Case {
    std::optional<std::string_view> chosen;
    std::optional<std::string_view> xdg;
    const char* folder;
  };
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
  const std::string kept = home != nullptr ? home : "";
  ::unsetenv("HOME");
  EXPECT_EQ(vorn_platform::home_folder(), std::nullopt);
  if (home != nullptr) ::setenv("HOME", kept.c_str(), 1);
}

}  // namespace
