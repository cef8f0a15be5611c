// The built-in instruments as the set sees them: their ids in listing order
// and their definition texts.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace vorn_instrument::set {

inline constexpr std::array<std::string_view, 9> builtin_listing{
    "glass", "waves", "wurlitzer", "vibraphone", "piano", "lofi", "organ", "rhodes", "ice"};

// The definition text of a built-in id; none for any other id.
std::optional<std::string_view> builtin_definition(std::string_view id) noexcept;

}  // namespace vorn_instrument::set
