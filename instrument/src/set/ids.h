// Which ids the instrument set takes: what a caller that only names
// instruments needs, without the set and the compiled instruments it holds.
#pragma once

#include <string_view>

namespace vorn_instrument::set {

// One of the built-ins' ids.
bool is_builtin(std::string_view id) noexcept;
// 1 to 64 characters of a-z, 0-9, '_' and '-', starting with a letter.
bool valid_id(std::string_view id) noexcept;

}  // namespace vorn_instrument::set
