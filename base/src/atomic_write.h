// Files are written atomically: the bytes go to a temporary name beside the
// target, are flushed to disk, and the temporary is renamed over the target, so
// a reader sees the old file or the new one, never a part.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace vorn_base {

// Writes `bytes` to `target` through `target` + `temp_suffix`. The error is a
// sentence naming the file and the cause.
std::expected<void, std::string> write_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes,
                                                  std::string_view temp_suffix = ".partial");

}  // namespace vorn_base
