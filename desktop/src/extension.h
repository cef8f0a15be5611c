// File extensions as the desktop compares them: equal when only the case of
// ASCII letters differs, the way dialogs and file managers treat them.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorn_desktop {

inline bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace vorn_desktop
