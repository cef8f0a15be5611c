// Menus of the shell: the application's menu bar and popups. Accelerators are
// written as the menus of the system describe them: modifiers and a key joined
// by "+" ("CmdOrCtrl+Comma", "CmdOrCtrl+Shift+S", "Alt+Left"); "CmdOrCtrl" is
// the platform's primary modifier.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace vorn_platform::shell {

struct MenuItem {
  std::string id;
  std::string text;
  std::optional<std::string> accelerator;
  bool enabled = true;
  bool operator==(const MenuItem&) const = default;
};

struct CheckItem {
  std::string id;
  std::string text;
  std::optional<std::string> accelerator;
  bool enabled = true;
  bool checked = false;
  bool operator==(const CheckItem&) const = default;
};

// Items whose work the shell does itself.
enum class Standard {
  separator,
  about,
  services,
  hide,
  hide_others,
  show_all,
  quit,
  close_window,
  minimise,
  zoom,
  full_screen,
  undo,
  redo,
  cut,
  copy,
  paste,
  select_all,
};

struct StandardItem {
  Standard kind = Standard::separator;
  bool operator==(const StandardItem&) const = default;
};

struct Submenu;
using MenuEntry = std::variant<MenuItem, CheckItem, StandardItem, Submenu>;

struct Submenu {
  std::string text;
  std::vector<MenuEntry> entries;
  bool operator==(const Submenu&) const = default;
};

// The menu bar: its menus from left to right.
struct MenuSpec {
  std::vector<Submenu> menus;
  bool operator==(const MenuSpec&) const = default;
};

// The accelerator's key as the menus name it, split off its modifiers.
struct Accelerator {
  bool primary = false;  // "CmdOrCtrl", "Cmd", "Ctrl"
  bool shift = false;
  bool alt = false;
  std::string key;  // "Comma", "S", "F1", "Left"
  bool operator==(const Accelerator&) const = default;
};
// Nothing for a text that is not an accelerator.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace vorn_platform::shell
