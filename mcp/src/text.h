// Small pieces of the messages the tools write: a name in quotes, a list of
// names in one line. Pure; usable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn_mcp {

// 'text', the way messages name an id, a file or a token.
std::string in_quotes(std::string_view text);

// The items with `separator` between each two.
std::string joined(const std::vector<std::string>& items, std::string_view separator);

}  // namespace vorn_mcp
