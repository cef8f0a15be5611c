/*
 * Checks how instrument ids become presets, how unusable or absent preferences fall back to the
 * caller's defaults, how the data folder is derived from the environment, and how the loop file
 * lock reports a holder that left by exception. The folder test edits process-wide environment
 * variables, so it must not run beside other threads that read them. The lock test depends on the
 * order of its three acquisitions.
 */
#include "native-window/src/persistence/preferences.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace lp = vorn_native_window::persistence;
namespace json = vorn_base::json;

// Ids are matched as whole names: "vorn-electric-piano" gives "rhodes", so stripping the prefix is
// not enough, and a bare preset name such as "piano" is no valid id.
TEST(Preferences, PresetLookupAnswersOnlyAcceptedChoices) {
  struct Case {
    const char* id;
    std::optional<std::string> preset;
  };
  const Case cases[] = {{"vorn-piano", "piano"},       {"vorn-electric-piano", "rhodes"}, {"vorn-organ", "organ"},
                        {"vorn-bells", "vibraphone"}, {"vorn-waves", "waves"},           {"vorn-clav", std::nullopt},
                        {"piano", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(lp::preset_for(c.id), c.preset) << c.id;
}

TEST(Preferences, AnUnknownInstrumentFallsBackAndIsNamedOnce) {
  lp::MusicSettings defaults;
  defaults.instrument = "organ";
  auto read = lp::read_preferences(json::parse(R"({"instrument":"kazoo"})").value(), defaults);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->settings.instrument, "organ");
  ASSERT_TRUE(read->notice);
  EXPECT_NE(read->notice->find("instrument"), std::string::npos) << *read->notice;
  // First and last occurrence being the same position proves the word appears exactly once.
  EXPECT_EQ(read->notice->find("instrument"), read->notice->rfind("instrument")) << *read->notice;
  auto plain = lp::read_preferences(json::Value::object(), defaults);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->settings.instrument, "organ");
}

TEST(Preferences, TheDefaultFolderNeedsAHome) {
  const char* home = std::getenv("HOME");
  // Copied now, because later setenv and unsetenv calls may invalidate the pointer from getenv.
  const std::string kept = home != nullptr ? home : "";
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const std::string kept_xdg = xdg != nullptr ? xdg : "";
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/cy", 1);
  EXPECT_EQ(lp::default_directory(), std::filesystem::path("/home/cy/.local/share/VORN"));
  ::unsetenv("HOME");
  EXPECT_EQ(lp::default_directory(), std::nullopt);
  if (home != nullptr) ::setenv("HOME", kept.c_str(), 1);
  if (xdg != nullptr) ::setenv("XDG_DATA_HOME", kept_xdg.c_str(), 1);
}

}  // namespace

#include "native-window/src/persistence/loop_file_lock.h"

namespace {

TEST(LoopFileLock, AHolderThatDiedUnwindingDoesNotBlockTheNext) {
  {
    const auto guard = lp::loop_file_lock();
    EXPECT_FALSE(guard.abandoned());
  }
  try {
    const auto guard = lp::loop_file_lock();
    throw std::runtime_error("a fault while holding the loop file");
  } catch (const std::runtime_error&) {
  }
  // The earlier guard released normally and left no mark; only the one released during unwinding
  // makes this acquisition report abandonment, and it still succeeds.
  const auto next = lp::loop_file_lock();
  EXPECT_TRUE(next.abandoned());
}

}  // namespace
