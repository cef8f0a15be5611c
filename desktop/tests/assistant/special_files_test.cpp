// Whatever a person or another program left where the assistant's settings
// files belong, the status answers at once and a change is refused with the
// reader's cause; nothing waits on a FIFO or reads a device without end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "desktop/src/assistant/codex/codex.h"
#include "desktop/src/assistant/links.h"
#include "desktop/src/assistant/status.h"
#include "test-support/src/hostile_files.h"
#include "test-support/src/temp_folder.h"

namespace assistant_special_files_test {

namespace fs = std::filesystem;
namespace as = vorn_desktop::assistant;
using vorn_test::Hostile;

// Generous for a loaded machine: a reader that waits on the file never answers.
constexpr std::chrono::seconds watchdog{60};

// The tail that the readers' error texts end in for each kind. The gigabyte file is a regular one,
// so only the size cap refuses it. Opening a socket by its path fails in the system call itself
// with error 6, ENXIO, before any check of the file type.
std::string cause_of(Hostile kind) {
  switch (kind) {
    case Hostile::gigabyte: return "larger than " + std::to_string(as::settings_file_cap) + " bytes";
    case Hostile::socket: return "No such device or address (os error 6)";
    default: return "not a regular file";
  }
}

// home comes first because places and server are derived from it. The folders are created so that
// a special file can be put in them, but no settings file is.
struct Home {
  vorn_test::TempFolder home;
  as::Places places = as::Places::make(home.path, home / "data", std::nullopt, std::nullopt, std::nullopt);
  fs::path server = home / "VORN.app/Contents/MacOS/vorn-mcp";
  Home() {
    fs::create_directories(places.codex);
    fs::create_directories(places.claude_app);
    fs::create_directories(places.data);
  }
};

TEST(AssistantSpecialFiles, EachSettingsFileIsRefusedWithoutWaiting) {
  for (const Hostile kind : vorn_test::special_kinds) {
    SCOPED_TRACE(vorn_test::hostile_name(kind));
    struct Slot {
      const char* what;
      fs::path file;
    };
    Home h;
    const std::vector<Slot> slots{{"codex", h.places.codex / "config.toml"},
                                  {"claude code", h.places.claude_json},
                                  {"claude app", as::app_config(h.places)},
                                  {"usage", h.places.data / "assistant-used.json"}};
    for (const Slot& slot : slots) {
      SCOPED_TRACE(slot.what);
      // One file at a time is replaced by the special one, so the state checked below can be
      // traced to that file alone.
      ASSERT_TRUE(vorn_test::place_hostile(slot.file, kind));
      // An empty result means that the deadline passed without an answer.
      const auto status = vorn_test::answered_within(watchdog, slot.file,
                                                     [&] { return as::status(h.places, h.server, false); });
      ASSERT_TRUE(status) << "the status waited on the file";
      const std::string cause = cause_of(kind);
      // what is a C string, so the comparison needs a std::string on one side; two pointers would
      // be compared by address.
      if (slot.what == std::string("codex")) {
        EXPECT_EQ(status->codex.state, as::Link::unreadable);
        // Two layers: the outer one says whether an answer came in time, the inner one is change's
        // own result, which has to be a refusal.
        const auto connect = vorn_test::answered_within(watchdog, slot.file,
                                                        [&] { return as::change(as::Which::codex, true, h.places, h.server); });
        ASSERT_TRUE(connect);
        ASSERT_FALSE(*connect);
        EXPECT_EQ(connect->error(), "Could not read Codex config.toml: " + cause);
      } else if (slot.what == std::string("claude code")) {
        EXPECT_EQ(status->claude_code.state, as::Link::unreadable);
        // For Claude Code the cause is checked at the reader itself, whose variant holds a string
        // when reading failed.
        const auto read = as::read_object(slot.file);
        ASSERT_TRUE(std::holds_alternative<std::string>(read));
        EXPECT_EQ(std::get<std::string>(read), "VORN could not read " + slot.file.string() + ": " + cause);
      } else if (slot.what == std::string("claude app")) {
        EXPECT_EQ(status->claude_app.state, as::Link::unreadable);
        const auto connect = vorn_test::answered_within(
            watchdog, slot.file, [&] { return as::change(as::Which::claudeApp, true, h.places, h.server); });
        ASSERT_TRUE(connect);
        ASSERT_FALSE(*connect);
        EXPECT_EQ(connect->error(), "The Claude app was not connected. VORN could not read " + slot.file.string() + ": " + cause);
      } else {
        // The usage record has no state to report, so an unreadable file looks the same as no use
        // at all.
        EXPECT_FALSE(status->last_used);
      }
      std::error_code ignored;
      // Clears the place for the next slot. The error code overload keeps a failed removal from
      // throwing out of the test.
      fs::remove_all(slot.file, ignored);
    }
  }
}

}  // namespace assistant_special_files_test
