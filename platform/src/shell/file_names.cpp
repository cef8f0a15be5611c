/*
 * Compares, appends and builds patterns for file extensions without regard to the case of ASCII
 * letters. Other bytes must match exactly, and the locale plays no part.
 */
#include "platform/src/shell/file_names.h"

#include <cstddef>
#include <optional>

#include "base/src/unicode.h"

namespace vorn_platform::shell {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::optional<std::string> extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: `.profile` has none, `a.tar.gz` has `gz`,
  // and `a.` has an empty one.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string ext = name.substr(dot + 1);
  if (!vorn_base::unicode::is_valid_utf8(ext)) return std::nullopt;
  return ext;
}

}  // namespace

bool has_extension(const std::filesystem::path& path, std::string_view extension) {
  const auto ext = extension_of(path);
  if (!ext || ext->size() != extension.size()) return false;
  for (std::size_t i = 0; i < extension.size(); ++i) {
    if (lower((*ext)[i]) != lower(extension[i])) return false;
  }
  return true;
}

// Appends and never replaces, so a dot inside a chosen name survives: `take.1` with `wav` becomes
// `take.1.wav`, while `take.WAV` is returned unchanged.
std::filesystem::path with_extension(const std::filesystem::path& path, std::string_view extension) {
  if (has_extension(path, extension)) return path;
  std::string text = path.native();
  text += '.';
  text += extension;
  return text;
}

// Spells out both cases of each letter for a case-sensitive matcher: `mp3` becomes `*.[mM][pP]3`.
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (const char c : extension) {
    const char low = lower(c);
    const char up = low >= 'a' && low <= 'z' ? static_cast<char>(low - 'a' + 'A') : low;
    if (low == up) {
      // Characters the pattern language reads as its own are bracketed.
      if (c == '*' || c == '?' || c == '[') {
        pattern += '[';
        pattern += c;
        pattern += ']';
      } else {
        pattern += c;
      }
    } else {
      pattern += '[';
      pattern += low;
      pattern += up;
      pattern += ']';
    }
  }
  return pattern;
}

}  // namespace vorn_platform::shell
