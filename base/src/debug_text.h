// A text in quotes as records' debug forms show it: a backslash before each
// quote and backslash, and control characters escaped (\n, \r, \t, else
// \u{hex}), so a name with a quote or a line break reads back unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace vorn_base {

std::string debug_quoted(std::string_view text);

}  // namespace vorn_base
