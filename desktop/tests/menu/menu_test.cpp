/*
 * Checks the native menu: its table of rows, the scripts it sends to a page, the enabled and
 * checked state it mirrors, and the desktop_menu command that a window can call. The tests work on
 * a fake shell that logs calls as text. A test builds the menu, clears the log, then triggers a
 * sync or an event and compares the logged lines through menu_calls. That helper empties the log,
 * so the next look holds just what happened since.
 */
#include "desktop/src/menu/menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "desktop/src/menu/table.h"
#include "desktop/tests/support/session.h"
#include "test-support/src/temp_folder.h"

namespace {

namespace json = vorn_base::json;
namespace menu = vorn_desktop::menu;
using menu::Shown;
using vorn_test::FakeShell;

// Menu calls the shell logged since the last look.
std::vector<std::string> menu_calls(FakeShell& shell) {
  std::vector<std::string> out;
  for (const std::string& line : shell.log()) {
    if (line.starts_with("enable ") || line.starts_with("check ") || line.starts_with("eval ")) out.push_back(line);
  }
  // Clears the whole log, including lines the filter left out, so a test that needs other kinds of
  // line must read the log before calling this.
  shell.clear_log();
  return out;
}

// Starts a shell with a main window and builds the menu, then clears the log so that the calls
// made while building don't show up in a test's comparison. Passing false starts main without the
// focus, for tests about which window an action goes to.
struct Menu {
  explicit Menu(bool main_focused = true) {
    auto context = vorn_desktop_test::main_window_context();
    context.windows[0].focused = main_focused;
    EXPECT_TRUE(shell.start(std::move(context)));
    EXPECT_TRUE(menu::build(shell, "VORN"));
    shell.clear_log();
  }
  FakeShell shell;
};

// Searches the menus depth first, submenus included, and gives null when no check item has the id.
// The pointer leads into spec, so it is valid only while that spec lives and is unchanged.
const vorn_platform::shell::CheckItem* find_check(const vorn_platform::shell::MenuSpec& spec, std::string_view id) {
  const vorn_platform::shell::CheckItem* found = nullptr;
  // A lambda can't name itself, so it receives itself as the first argument. The written return
  // type is needed because the recursive call comes before a type could be deduced.
  const auto walk = [&](const auto& self, const std::vector<vorn_platform::shell::MenuEntry>& entries) -> void {
    for (const auto& e : entries) {
      if (const auto* c = std::get_if<vorn_platform::shell::CheckItem>(&e); c && c->id == id) found = c;
      if (const auto* s = std::get_if<vorn_platform::shell::Submenu>(&e)) self(self, s->entries);
    }
  };
  for (const auto& m : spec.menus) walk(walk, m.entries);
  return found;
}

TEST(MenuTable, ThirtyEightRowsNamedAfterTheirActions) {
  std::set<std::string_view> ids, actions;
  std::size_t checks = 0, edits = 0;
  for (const auto& r : menu::rows()) {
    EXPECT_EQ(r.id, "vorn-" + std::string(r.action));
    ids.insert(r.id);
    actions.insert(r.action);
    EXPECT_FALSE(r.label.ends_with("...")) << r.label;
    if (r.kind == menu::Kind::check) ++checks;
    if (r.edit) ++edits;
  }
  // A set keeps one copy of equal values, so a row that repeated another's id or action would not
  // add to these counts.
  EXPECT_EQ(ids.size(), 38u);
  EXPECT_EQ(actions.size(), 38u);
  EXPECT_EQ(checks, 5u);
  EXPECT_EQ(edits, 3u);
  // The label ends in the single character U+2026, which is why the loop above refuses three
  // separate dots.
  EXPECT_EQ(menu::plain_item("vorn-settings").text, "Settings\u2026");
  EXPECT_EQ(menu::plain_item("vorn-settings").accelerator, "CmdOrCtrl+,");
  // Lookup goes by the row's action, such as "select-all" or "export-audio". Neither the edit
  // command "selectAll" nor an id with its "vorn-" prefix is accepted.
  EXPECT_EQ(menu::row_by_action("selectAll"), nullptr);
  EXPECT_EQ(menu::row_by_action("vorn-export-audio"), nullptr);
}

TEST(MenuTable, ThePageCallIsValidScriptForAnyAction) {
  const std::string call = menu::page_call("a\"b\\c");
  // The quote and the backslash come out escaped inside the string literal. The && chain makes the
  // call do nothing on a page that has no VornDesktop object or no menu function yet.
  EXPECT_EQ(call, R"(window.VornDesktop&&window.VornDesktop.menu&&window.VornDesktop.menu("a\"b\\c");)");
  vorn_test::TempFolder folder;
  for (const std::string& script : {call, menu::edit_script("undo", "a\"b\\c")}) {
    // The temporary stream is destroyed at the end of this statement, which writes out and closes
    // the file before node opens it.
    std::ofstream(folder / "call.js") << script;
    const std::string command = "node --check " + (folder / "call.js").string() + " 2>&1";
    // The --check option parses the script without running it, so zero means valid syntax and no
    // window object is needed. The test depends on node being on the path.
    EXPECT_EQ(std::system(command.c_str()), 0) << script;
  }
}

TEST(MenuBar, MirroredItemsStartDisabledUntilTheFirstPoll) {
  Menu m;
  for (const std::string_view id : {"vorn-click", "vorn-loop", "vorn-count-in-off", "vorn-count-in-1"}) {
    const auto* item = find_check(m.shell.menu(), id);
    ASSERT_NE(item, nullptr) << id;
    // One expectation covers both flags: it fails if the item is enabled or checked before any
    // state has arrived.
    EXPECT_FALSE(item->enabled || item->checked) << id;
  }
  EXPECT_EQ(m.shell.menu().menus.size(), 7u);
  EXPECT_EQ(m.shell.menu().menus[1].text, "File");
}

TEST(MenuBar, SyncChangesOnlyTheGroupsThatDiffer) {
  Menu m;
  // A count_in of 3 matches none of the three items (off, 1 and 2), so all of them are enabled and
  // left unchecked. An empty loop disables its item, while false for click enables the item
  // without a check mark.
  menu::sync(m.shell, Shown{.files = false, .count_in = 3, .click = false, .loop = std::nullopt});
  const auto first = menu_calls(m.shell);
  EXPECT_NE(std::find(first.begin(), first.end(), "enable vorn-export-audio off"), first.end());
  for (const char* id : {"vorn-count-in-off", "vorn-count-in-1", "vorn-count-in-2"}) {
    EXPECT_NE(std::find(first.begin(), first.end(), std::string("enable ") + id + " on"), first.end()) << id;
    EXPECT_NE(std::find(first.begin(), first.end(), std::string("check ") + id + " off"), first.end()) << id;
  }
  EXPECT_NE(std::find(first.begin(), first.end(), "enable vorn-click on"), first.end());
  EXPECT_NE(std::find(first.begin(), first.end(), "enable vorn-loop off"), first.end());

  menu::sync(m.shell, Shown{.files = false, .count_in = 3, .click = false, .loop = std::nullopt});
  // The same state a second time sends nothing, because sync compares with what it applied last.
  EXPECT_TRUE(menu_calls(m.shell).empty());

  menu::sync(m.shell, Shown{.files = true, .count_in = 1, .click = false, .loop = std::nullopt});
  const auto third = menu_calls(m.shell);
  // Six file items are enabled, the three count-in items are enabled again as one group, and one
  // of them is checked: 10 lines ending in "on". Click and loop did not change, so they add none.
  EXPECT_EQ(std::count_if(third.begin(), third.end(), [](const std::string& l) { return l.ends_with(" on"); }),
            6 + 3 + 1);
  EXPECT_NE(std::find(third.begin(), third.end(), "check vorn-count-in-1 on"), third.end());
  EXPECT_EQ(std::find(third.begin(), third.end(), "enable vorn-click on"), third.end());
}

TEST(MenuBar, ChoosingLoopAsksThePageAndTheNextPollAppliesEverything) {
  Menu m;
  const Shown state{.files = true, .count_in = 0, .click = true, .loop = true};
  menu::sync(m.shell, state);
  (void)menu_calls(m.shell);
  menu::on_event(m.shell, "vorn-loop");
  // The event leads to exactly one call, the question to the page; the check mark is not touched
  // until the next sync.
  EXPECT_EQ(menu_calls(m.shell),
            std::vector<std::string>{"eval main " + menu::page_call("loop")});
  // This is the very state applied before, which would normally send nothing. That lines appear
  // for loop and for the file items shows that the event dropped what sync remembered, so a check
  // mark that changed on click gets corrected.
  menu::sync(m.shell, state);
  const auto again = menu_calls(m.shell);
  EXPECT_NE(std::find(again.begin(), again.end(), "check vorn-loop on"), again.end());
  EXPECT_NE(std::find(again.begin(), again.end(), "enable vorn-export-video on"), again.end());
}

TEST(MenuBar, UndoRunsTheEditScriptInTheFocusedWindow) {
  // Main starts unfocused, so the panel focused below is the one window that can receive the edit
  // script as the focused one.
  Menu m(false);
  vorn_platform::shell::WindowSpec panel;
  panel.label = "panel-mixer";
  ASSERT_TRUE(m.shell.build_window(panel));
  ASSERT_TRUE(m.shell.window("panel-mixer")->focus());
  m.shell.clear_log();
  menu::on_event(m.shell, "vorn-undo");
  EXPECT_EQ(menu_calls(m.shell),
            std::vector<std::string>{"eval panel-mixer " + menu::edit_script("undo", "undo")});
  ASSERT_TRUE(m.shell.window("panel-mixer")->destroy());
  m.shell.clear_log();
  // With the panel gone and main never focused, the script falls back to main. The two arguments
  // differ here: "selectAll" is the edit command and "select-all" is the action passed along with
  // it.
  menu::on_event(m.shell, "vorn-select-all");
  EXPECT_EQ(menu_calls(m.shell),
            std::vector<std::string>{"eval main " + menu::edit_script("selectAll", "select-all")});
  // An id that is not in the table is left alone, so other menus can share the same event stream.
  menu::on_event(m.shell, "output-device-3");
  EXPECT_TRUE(menu_calls(m.shell).empty());
}

TEST(MenuBar, SettingsWithoutAMainWindowDoesNothing) {
  Menu m;
  ASSERT_TRUE(m.shell.window("main")->destroy());
  m.shell.clear_log();
  // There is no window to ask, so the event has to end without a call instead of reaching for a
  // missing main.
  menu::on_event(m.shell, "vorn-settings");
  EXPECT_TRUE(menu_calls(m.shell).empty());
}

TEST(DesktopMenu, APanelHasTheActionPerformedInTheMainWindow) {
  vorn_desktop_test::Session s(false);
  vorn_platform::shell::WindowSpec panel;
  panel.label = "panel-mixer";
  ASSERT_TRUE(s.shell.build_window(panel));
  s.shell.clear_log();
  const auto ok = s.call("desktop_menu", {{"version", 47}, {"action", "export-audio"}}, "panel-mixer");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(ok->is_null());
  // The caller was the panel, yet the script is evaluated in main, because a non-edit action
  // belongs to the main window whoever asks for it.
  EXPECT_EQ(menu_calls(s.shell), std::vector<std::string>{"eval main " + menu::page_call("export-audio")});
  EXPECT_TRUE(s.call("desktop_menu", {{"version", 47}, {"action", "select-all"}}));
  // Both are near misses: the first is a menu id with its prefix, the second an edit command. The
  // command takes the bare action name and refuses anything else with an error.
  for (const char* unknown : {"vorn-export-audio", "selectAll"}) {
    const auto refused = s.call("desktop_menu", {{"version", 47}, {"action", unknown}});
    ASSERT_FALSE(refused) << unknown;
    EXPECT_EQ(refused.error(), "Unknown menu action.");
  }
}

}  // namespace
