// The desktop's answers to the window events of panel windows and to files
// dragged over the main window or the drums panel: the panel table and the
// drags of `Desktop`, the session and the song list's queues behind the hooks
// the panel and drop parts call.
//
// Threads: main thread, as the shell's window events come. Each table lock
// is held inside the panel and drop parts for one operation only.
#pragma once

#include "desktop/src/desktop.h"
#include "desktop/src/songs/songs.h"
#include "platform/src/shell/shell.h"

namespace vorn_desktop::panels {

// A window event of a panel window (bounds kept on move and resize, its
// ending recorded on destruction, the drums panel's drags); false for a
// window that is not a panel's.
bool desktop_window_event(vorn_platform::shell::Shell& shell, Desktop& desktop, const songs::State& songs,
                          vorn_platform::shell::Window& window, const vorn_platform::shell::WindowEvent& event);

// A file drag event of the main window (`main`) or the drums panel.
void desktop_file_drag(Desktop& desktop, const songs::State& songs, vorn_platform::shell::Window& window,
                       const vorn_platform::shell::WindowEvent& event, bool main);

}  // namespace vorn_desktop::panels
