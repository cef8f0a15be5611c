/*
 * Copies its arguments into new strings, so no result refers back to them.
 */
#include "mcp/src/text.h"

namespace vorn_mcp {

std::string in_quotes(std::string_view text) { return "'" + std::string(text) + "'"; }

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Skips it before the first item.
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

}  // namespace vorn_mcp
