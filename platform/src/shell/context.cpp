/*
 * Decides whether a page may make a call, from its address, its window's label and the table of
 * granted commands. `check_call` combines the other three functions and returns either success or
 * the refusal text.
 */
#include "platform/src/shell/context.h"

#include <algorithm>

#include "base/src/echoed.h"

namespace vorn_platform::shell {

bool is_local(std::string_view url) { return url.starts_with(app_origin); }

bool is_shell_command(std::string_view name) { return name.find('.') != std::string_view::npos; }

bool label_matches(std::string_view pattern, std::string_view label) {
  // Iterative glob with one star back-track point: linear enough for labels.
  std::size_t p = 0, l = 0, star = std::string_view::npos, mark = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star swallows one more character and matching resumes just after
      // it. With `*ab` and `aab`, the second `a` fails against `b`, the star takes the first `a`,
      // and the rest matches.
      p = star + 1;
      l = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

vorn_base::Result<void> check_call(const std::vector<Permission>& allowed, std::string_view name,
                                   std::string_view label, std::string_view url) {
  const std::string refused = "Command " + std::string(vorn_base::unicode::echoed(name)) + " not allowed for window " +
                              std::string(label);
  // Tested before the command's kind, so application commands are refused to outside pages too.
  if (!is_local(url)) return std::unexpected(refused + " showing a page outside the application");
  if (!is_shell_command(name)) return {};
  const bool granted = std::ranges::any_of(allowed, [&](const Permission& row) {
    return row.command == name &&
           std::ranges::any_of(row.windows, [&](const std::string& pattern) { return label_matches(pattern, label); });
  });
  if (!granted) return std::unexpected(refused);
  return {};
}

}  // namespace vorn_platform::shell
