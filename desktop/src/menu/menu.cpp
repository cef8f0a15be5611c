/*
 * Builds the menu bar, mirrors session state onto its items and turns a chosen item into a script
 * for a window. `build` installs the menu and registers the shared `Synced`; until then the `sync`
 * that looks it up does nothing. Each `sync` compares the new state with the one remembered there
 * and touches only the groups that differ. `on_event` forgets the remembered state when a check
 * item is chosen, which makes the next `sync` apply everything.
 */
#include "desktop/src/menu/menu.h"

#include <array>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "desktop/src/menu/table.h"

namespace vorn_desktop::menu {

namespace shell = vorn_platform::shell;
using shell::MenuEntry;
using shell::Standard;
using shell::StandardItem;
using shell::Submenu;
using namespace std::string_view_literals;

namespace {

// These must be the same ids that `spec` makes with `song_item`: those start disabled, and `sync`
// enables only what is listed here.
constexpr std::array song_items{"vorn-export-audio"sv,      "vorn-export-midi"sv,  "vorn-export-stems"sv,
                                "vorn-export-dawproject"sv, "vorn-export-video"sv, "vorn-save-song-file"sv};
// The position is the count-in value `sync` compares with: 0 is off, 1 and 2 are the numbered
// items.
constexpr std::array count_in_items{"vorn-count-in-off"sv, "vorn-count-in-1"sv, "vorn-count-in-2"sv};

MenuEntry standard(Standard kind) { return StandardItem{kind}; }
MenuEntry separator() { return StandardItem{Standard::separator}; }
MenuEntry item(std::string_view id) { return plain_item(id); }
// Starts disabled, so the item cannot be chosen before a `sync` reports `files` as true.
MenuEntry song_item(std::string_view id) {
  auto made = plain_item(id);
  made.enabled = false;
  return made;
}
MenuEntry check(std::string_view id) { return check_item(id); }

}  // namespace

// The item ids come back through `on_event`, which looks each up in the table and ignores one
// without a row. A new item therefore needs a row there as well as a place here.
shell::MenuSpec spec(std::string_view product) {
  shell::MenuSpec out;
  out.menus.push_back(Submenu{std::string(product),
                              {standard(Standard::about), separator(), item("vorn-settings"), separator(),
                               standard(Standard::services), separator(), standard(Standard::hide),
                               standard(Standard::hide_others), standard(Standard::show_all), separator(),
                               standard(Standard::quit)}});
  out.menus.push_back(Submenu{"File",
                              {item("vorn-new-song"), item("vorn-open-song-file"), item("vorn-import-midi-file"),
                               item("vorn-import-instrument-file"), item("vorn-import-kit-file"),
                               item("vorn-import-chain-file"), separator(), song_item("vorn-save-song-file"),
                               separator(), song_item("vorn-export-audio"), song_item("vorn-export-midi"),
                               song_item("vorn-export-stems"), song_item("vorn-export-dawproject"),
                               song_item("vorn-export-video"), separator(), standard(Standard::close_window)}});
  out.menus.push_back(Submenu{"Edit",
                              {item("vorn-undo"), item("vorn-redo"), separator(), standard(Standard::cut),
                               standard(Standard::copy), standard(Standard::paste), item("vorn-duplicate"),
                               item("vorn-split"), item("vorn-delete"), separator(), item("vorn-select-all")}});
  out.menus.push_back(Submenu{"Transport",
                              {item("vorn-play-stop"), item("vorn-record"), item("vorn-to-start"), separator(),
                               check("vorn-click"), check("vorn-loop"),
                               Submenu{"Count-in",
                                       {check("vorn-count-in-off"), check("vorn-count-in-1"),
                                        check("vorn-count-in-2")}}}});
  out.menus.push_back(Submenu{"View",
                              {item("vorn-home"), separator(), item("vorn-view-play"), item("vorn-view-sound"),
                               item("vorn-view-visual"), item("vorn-view-mixer"), item("vorn-view-drums"),
                               item("vorn-view-library"), separator(), item("vorn-view-tracks"),
                               item("vorn-view-keys"), separator(), standard(Standard::full_screen)}});
  out.menus.push_back(Submenu{"Window",
                              {standard(Standard::minimise), standard(Standard::zoom), separator(),
                               standard(Standard::close_window)}});
  out.menus.push_back(Submenu{"Help", {item("vorn-help"), item("vorn-shortcuts")}});
  return out;
}

vorn_base::Result<std::shared_ptr<Synced>> build(shell::Shell& shell, std::string_view product) {
  // On failure nothing is registered, so a later `sync` by lookup finds no `Synced` and leaves the
  // menu alone.
  if (auto set = shell.set_menu(spec(product)); !set) return std::unexpected(std::move(set).error());
  auto synced = std::make_shared<Synced>();
  shell.states().manage(synced);
  return synced;
}

void sync(shell::Shell& shell, const Shown& next) {
  if (auto synced = shell.states().get<Synced>()) sync(shell, **synced, next);
}

void sync(shell::Shell& shell, Synced& s, const Shown& next) {
  std::lock_guard lock(s.mutex);
  if (s.shown == next) return;
  // The new state is remembered before the items change. An empty `old`, on the first call or
  // after a reset, makes each group below apply.
  const std::optional<Shown> old = std::exchange(s.shown, next);
  // Single item changes may fail while a window closes; the next full apply
  // (after a check item is chosen) mends them.
  if (!old || old->files != next.files) {
    for (const std::string_view id : song_items) (void)shell.set_menu_enabled(id, next.files);
  }
  const auto mirror = [&](std::string_view id, const std::optional<bool> was, const std::optional<bool> now) {
    // `old` has to be tested as well: without an earlier state `was` is absent, and an equally
    // absent `now` would pass for unchanged, leaving the item never set. An absent value disables
    // the item and clears its mark.
    if (old && was == now) return;
    (void)shell.set_menu_enabled(id, now.has_value());
    (void)shell.set_menu_checked(id, now.value_or(false));
  };
  mirror("vorn-click", old ? old->click : std::nullopt, next.click);
  mirror("vorn-loop", old ? old->loop : std::nullopt, next.loop);
  if (!old || old->count_in != next.count_in) {
    // Every item is set, so that the mark moves: going from 0 to 2 clears "off" and marks the
    // last. An absent value equals no position, so all three are disabled and unmarked.
    for (std::size_t bars = 0; bars < count_in_items.size(); ++bars) {
      (void)shell.set_menu_enabled(count_in_items[bars], next.count_in.has_value());
      (void)shell.set_menu_checked(count_in_items[bars], next.count_in == bars);
    }
  }
}

// With focus in a text field, or inside an editable element, the browser's editing command runs
// and the script returns; otherwise the page action runs. `closest` also searches the ancestors,
// and elements marked as not editable are excluded. The selector and the command go in as quoted
// JSON strings, so the quotes within the selector do not end the literal.
std::string edit_script(std::string_view edit, std::string_view action) {
  std::string out = "(function(){var e=document.activeElement;if(e&&e.closest&&e.closest(";
  vorn_base::json::append_quoted(out, R"(input,textarea,select,[contenteditable]:not([contenteditable="false"]))");
  out += ")){document.execCommand(";
  vorn_base::json::append_quoted(out, edit);
  out += ");return;}";
  out += page_call(action);
  out += "})();";
  return out;
}

void on_event(shell::Shell& shell, std::string_view id) {
  const Row* row = row_by_id(id);
  if (row == nullptr) return;
  if (row->kind == Kind::check) {
    if (auto synced = shell.states().get<Synced>()) {
      // Without the reset, a choice that leaves the session as it was would find `shown` equal to
      // the next state, and `sync` would return early without restoring the item's mark. The lock
      // ends with this block, before any script is run.
      std::lock_guard lock((*synced)->mutex);
      (*synced)->shown.reset();
    }
  }
  // Rows without an editing command go to the main window, whichever window has focus.
  if (!row->edit) {
    if (auto main = shell.window("main")) (void)main->eval(page_call(row->action));
    return;
  }
  std::shared_ptr<shell::Window> target;
  for (const std::string& label : shell.labels()) {
    auto window = shell.window(label);
    if (!window) continue;
    // A window that cannot tell whether it has focus is passed over like one without it. The first
    // focused window wins, and the main window stands in when there is none.
    if (auto focused = window->focused(); focused && *focused) {
      target = std::move(window);
      break;
    }
  }
  if (!target) target = shell.window("main");
  if (target) (void)target->eval(edit_script(*row->edit, row->action));
}

}  // namespace vorn_desktop::menu
