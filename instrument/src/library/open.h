// Opening files inside an instrument folder without following links. Checking
// a path for links and opening it afterwards leaves a gap in which a part can
// be swapped for a link that leads out of the folder; here every part is
// opened relative to the descriptor of the one before it with O_NOFOLLOW, and
// the file's type and size come from the open descriptor. Callers read through
// the descriptor. Blocking file I/O; any thread, never real-time code.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "base/src/fd.h"

namespace vorn_instrument::library {

using Fd = vorn_base::Fd;

inline constexpr std::uint64_t no_byte_limit = std::numeric_limits<std::uint64_t>::max();

enum class OpenFault : std::uint8_t {
  NotPlain,      // the relative path is not plain
  SymbolicLink,  // a part of it is a link
  Missing,       // a part of it does not exist
  NotFile,       // it names a folder, a device, a pipe
  TooLarge,      // longer than the caller's limit
  Unreadable,    // any other failure of the system
};

// The sentences carry no file name; callers put the relative path in front.
struct OpenError {
  OpenFault fault = OpenFault::Unreadable;
  std::string message;

  friend bool operator==(const OpenError&, const OpenError&) = default;
};

std::ostream& operator<<(std::ostream& out, const OpenError& error);

// A regular file opened for reading, with its size when it was opened.
struct OpenFile {
  Fd fd;
  std::uint64_t bytes = 0;
};

// The folder itself, following links (a linked instrument folder is fine).
std::expected<Fd, OpenError> open_folder(const std::filesystem::path& folder);

// Opens the plain relative path under `root`, part by part. Errors:
// NotPlain "is not {rule}", SymbolicLink "is a symbolic link; ...", Missing
// "is missing from the instrument's folder", NotFile "is not a file",
// TooLarge "is {} bytes; at most {} are read", Unreadable "cannot read: {}".
std::expected<OpenFile, OpenError> open_under(const Fd& root, std::string_view relative,
                                              std::uint64_t max_bytes = no_byte_limit);
std::expected<OpenFile, OpenError> open_under(const std::filesystem::path& folder, std::string_view relative,
                                              std::uint64_t max_bytes = no_byte_limit);

// The whole file as it was sized when opened, allocated once; TooLarge past
// `max_bytes`, nothing allocated. A file cut short since it was opened gives
// what is left of it.
std::expected<std::string, OpenError> read_all(const OpenFile& file, std::uint64_t max_bytes);

// "is {} bytes; at most {} are read"
std::string too_large_message(std::uint64_t bytes, std::uint64_t max_bytes);
// "cannot read: {the system's description of `error`}"
std::string cannot_read_message(int error);

}  // namespace vorn_instrument::library
