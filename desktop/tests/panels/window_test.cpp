/*
 * Feeds window and file-drag events by hand to the two handlers and reads the outcome from the
 * state they share, the desktop's panel list and the song queue. Panels are opened through the
 * page command first, so the shell has a window for the handler to be given.
 */
#include "desktop/src/panels/window.h"

#include <gtest/gtest.h>

#include <mutex>

#include "desktop/tests/support/session.h"

namespace {

namespace panels = vorn_desktop::panels;
namespace shell = vorn_platform::shell;
namespace we = shell::window_event;
using vorn_desktop_test::Session;
namespace json = vorn_base::json;

TEST(DesktopWindowEvents, APanelsEndingCarriesTheBoundsItWasLastSeenAt) {
  Session s(false);
  const auto opened = s.call(
      "desktop_panel",
      {{"version", 47},
       {"request", json::parse(R"({"action":"open","panel":"mixer","title":"Mixer","kind":"panel"})").value()}});
  ASSERT_TRUE(opened) << opened.error();
  auto window = s.shell.window("panel-mixer");
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(panels::desktop_window_event(s.shell, *s.desktop, *s.songs, *window, we::Moved{{40, 50}}));
  EXPECT_TRUE(panels::desktop_window_event(s.shell, *s.desktop, *s.songs, *window, we::Resized{{800, 600}}));
  // Destroyed comes last because the ended record is made from what the earlier events left: after
  // it the panel is gone from the open list and has one ended entry with bounds.
  EXPECT_TRUE(panels::desktop_window_event(s.shell, *s.desktop, *s.songs, *window, we::Destroyed{}));
  panels::Status status;
  {
    // The status is copied out under the panels' mutex, and the lock ends with the block, so the
    // checks below read a private copy.
    std::lock_guard lock(s.desktop->panels.mutex);
    status = s.desktop->panels.panels.status();
  }
  EXPECT_TRUE(status.open.empty());
  ASSERT_EQ(status.ended.size(), 1u);
  EXPECT_EQ(status.ended[0].panel, "mixer");
  EXPECT_FALSE(status.ended[0].dock);
  EXPECT_TRUE(status.ended[0].bounds.has_value());
  // The main window is not a panel's.
  auto main = s.shell.window("main");
  ASSERT_NE(main, nullptr);
  EXPECT_FALSE(panels::desktop_window_event(s.shell, *s.desktop, *s.songs, *main, we::Moved{{1, 1}}));
}

TEST(DesktopWindowEvents, ASongDroppedOnMainWaitsInTheSongQueue) {
  Session s(false);
  auto main = s.shell.window("main");
  ASSERT_NE(main, nullptr);
  const std::vector<std::filesystem::path> files{"/m/a.vornsong"};
  panels::desktop_file_drag(*s.desktop, *s.songs, *main, we::DragEntered{files, {0, 0}}, true);
  panels::desktop_file_drag(*s.desktop, *s.songs, *main, we::DragDropped{files, {10, 10}}, true);
  // The extension decides the queue: a .vornsong file counts once among the songs and not at all
  // among the library files, though the drag named it twice, on entering and on dropping.
  EXPECT_EQ(s.songs->song_files().size(), 1u);
  EXPECT_EQ(s.songs->library_files().size(), 0u);
}

}  // namespace
