// The head of a text a refusal quotes back: a page or a file may name
// anything, of any length, and the refusal stays a sentence.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn_base::unicode {

// The first `count` scalar values of `text` (a malformed byte counts as one).
std::string_view first_scalars(std::string_view text, std::size_t count);

inline constexpr std::size_t echoed_limit = 80;
inline std::string_view echoed(std::string_view name) { return first_scalars(name, echoed_limit); }

}  // namespace vorn_base::unicode
