// The menu bar: the system's standard items and the application's own
// commands, each of which only asks the page to act. Three groups mirror the
// session: the song items (exports and saving as a file) and the Click, Loop
// and count-in check items, brought up to date by every state poll.
//
// Threads: everything here runs on the main thread. `Synced` is a managed
// state; its `shown` is guarded by its mutex, which `sync` holds across its
// comparison and its item changes and `on_event` only to clear the value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "platform/src/shell/shell.h"

namespace vorn_desktop::menu {

// The mirrored state, compared whole; an absent value is one the session
// does not know (its item is disabled).
struct Shown {
  bool files = false;
  std::optional<std::uint8_t> count_in;
  std::optional<bool> click;
  std::optional<bool> loop;
  friend bool operator==(const Shown&, const Shown&) = default;
};

struct Synced {
  std::mutex mutex;
  // Absent until the first sync and again after each check item is chosen,
  // so that the next sync applies every group afresh.
  std::optional<Shown> shown;
};

// The menu bar as the shell builds it, the application named `product`.
vorn_platform::shell::MenuSpec spec(std::string_view product);

// Installs the menu bar and registers `Synced`, which it also gives so that
// the state poll need not look it up; the shell's error otherwise.
vorn_base::Result<std::shared_ptr<Synced>> build(vorn_platform::shell::Shell& shell, std::string_view product);

// Changes only the groups whose values differ from those applied last; an
// unchanged state costs one lock and a compare.
void sync(vorn_platform::shell::Shell& shell, Synced& synced, const Shown& shown);
// The same with the registered `Synced`; nothing when there is none.
void sync(vorn_platform::shell::Shell& shell, const Shown& shown);

// A chosen item: its page action in the main window, or for Undo, Redo and
// Select All the editing command in the focused window's text field.
void on_event(vorn_platform::shell::Shell& shell, std::string_view id);

// The script an editing item runs in the window that has focus.
std::string edit_script(std::string_view edit, std::string_view action);

}  // namespace vorn_desktop::menu
