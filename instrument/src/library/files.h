// Which names the library ignores, and moving a finished file into place.
// Temporary files, editor backups and hidden folders sit beside library
// content while others write it; every listing leaves them out by name.
// Blocking file I/O; any thread, never real-time code.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace vorn_instrument::library {

// True for a non-empty name that starts with ".", or ends with "~" or ".tmp"
// (byte for byte: "take.TMP" is content).
bool hidden_file(std::string_view name) noexcept;

// Renames `from` onto `to` (replacing a file there). When the two lie on
// different file systems, copies the bytes with `write_atomic` instead and
// removes `from`; a failed removal is reported although `to` is complete.
// Any other failure of the rename is returned and nothing has changed.
std::expected<void, std::error_code> move_file(const std::filesystem::path& from, const std::filesystem::path& to);

// The same through a stand-in for rename(2), so tests can take the copy path.
using RenameFn = int (*)(const char* from, const char* to);
std::expected<void, std::error_code> move_file_with(const std::filesystem::path& from,
                                                    const std::filesystem::path& to, RenameFn rename);

}  // namespace vorn_instrument::library
