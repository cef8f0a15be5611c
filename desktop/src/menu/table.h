// The application's own menu commands: one constant table that ties each
// item to its page action, label, shortcut and, for Undo, Redo and Select
// All, the editing command it performs inside a focused text field. The menu
// bar, its event handler and `desktop_menu` all read it. Read-only; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/src/shell/menu.h"

namespace vorn_desktop::menu {

enum class Kind : bool { plain, check };

struct Row {
  std::string_view id;
  std::string_view action;
  std::string_view label;
  std::optional<std::string_view> accelerator;
  std::optional<std::string_view> edit;
  Kind kind = Kind::plain;
};

inline constexpr std::size_t row_count = 38;
const std::array<Row, row_count>& rows() noexcept;

// Byte for byte; nothing for an id or action the table lacks.
const Row* row_by_id(std::string_view id) noexcept;
const Row* row_by_action(std::string_view action) noexcept;

// Items of the menu bar, from their rows; an id the table lacks is a fault.
vorn_platform::shell::MenuItem plain_item(std::string_view id);
// Disabled and unchecked until the first state poll.
vorn_platform::shell::CheckItem check_item(std::string_view id);

// The script that performs the action in a page that has set up its bridge,
// and does nothing in one that has not.
std::string page_call(std::string_view action);

}  // namespace vorn_desktop::menu
