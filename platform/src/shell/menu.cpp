/*
 * Reads an accelerator from the left, turning each part before a plus into a flag until only the
 * key is left.
 */
#include "platform/src/shell/menu.h"

#include <string_view>

namespace vorn_platform::shell {

std::optional<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator out;
  while (true) {
    const auto plus = text.find('+');
    // A trailing "+" is the plus key itself ("CmdOrCtrl++").
    if (plus == std::string_view::npos || plus + 1 == text.size()) break;
    const std::string_view modifier = text.substr(0, plus);
    if (modifier == "CmdOrCtrl" || modifier == "CommandOrControl" || modifier == "Cmd" || modifier == "Ctrl" ||
        modifier == "Command" || modifier == "Control") {
      out.primary = true;
    } else if (modifier == "Shift") {
      out.shift = true;
    } else if (modifier == "Alt" || modifier == "Option") {
      out.alt = true;
    } else {
      // Names match exactly, case included: "ctrl+S" and "+S" both give nothing.
      return std::nullopt;
    }
    text.remove_prefix(plus + 1);
  }
  // Only an empty input gets here empty, since a trailing plus stays as the key: "CmdOrCtrl++"
  // leaves "+".
  if (text.empty()) return std::nullopt;
  out.key = std::string(text);
  return out;
}

}  // namespace vorn_platform::shell
