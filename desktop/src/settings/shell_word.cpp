/*
 * Turns a word into one shell argument: plain words return unchanged, and others are quoted,
 * including the empty word, which would otherwise vanish from the command line.
 */
#include "desktop/src/settings/shell_word.h"

#include <algorithm>

namespace vorn_desktop::settings {

std::string shell_word(std::string_view word) {
  constexpr std::string_view safe_punctuation = "_@%+=:,./-";
  const auto safe = [&](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           safe_punctuation.find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) return std::string(word);
  std::string out = "'";
  for (const char c : word) {
    // No escape works inside single quotes, so the quote is closed, an escaped one added and a new
    // one opened: it's becomes 'it'\''s'.
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace vorn_desktop::settings
