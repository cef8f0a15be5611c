// Looks at paths the store shares between its files: without following a
// final link where it matters, and with failures counted as "no".
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "mcp/src/error.h"

namespace vorn_mcp::library::detail {

// Following links.
inline bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
inline bool is_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
// The path itself.
inline bool is_link(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// "{path}: {the system's text}"
inline error::ToolError at_path(const std::filesystem::path& path, int error) {
  return error::ToolError::make(path.string() + ": " + std::strerror(error));
}

}  // namespace vorn_mcp::library::detail
