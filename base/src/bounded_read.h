// Reading a whole file that a person or another program may have placed: the
// file is opened without blocking (a FIFO or a device never stalls the
// reader), must be a regular file on the descriptor it was opened as, and is
// read through that descriptor up to a cap, so a link swapped in after a look,
// a growing file or /dev/zero cannot hold the reader or its memory. Blocking
// file work for worker threads; not for real-time code.
#pragma once

#include <cerrno>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "base/src/fd.h"

namespace vorn_base {

enum class Links {
  follow,  // a final symbolic link is read through
  refuse,  // a final symbolic link fails with ELOOP
};

struct ReadFailure {
  enum class Kind {
    system,       // opening, sizing or reading failed with `error`
    not_regular,  // a folder, FIFO, socket or device
    too_large,    // more bytes than the cap
  };
  Kind kind = Kind::system;
  int error = 0;  // errno, for `system`
  std::filesystem::path path;
  std::uint64_t cap = 0;

  bool missing() const noexcept { return kind == Kind::system && error == ENOENT; }
  // "could not read <path>: <the system's description>", "<path> is not a
  // regular file", "<path> is larger than <cap> bytes"
  std::string sentence() const;
  // The cause alone: the system's description, "not a regular file" or
  // "larger than <cap> bytes".
  std::string cause() const;
};

// The file opened for reading as `read_bounded` opens it, for a reader that
// keeps the descriptor (a container read in place): without blocking, and a
// regular file on that descriptor, or `not_regular` at once. The descriptor
// is left in blocking mode; `cap` is not looked at.
std::expected<Fd, ReadFailure> open_regular(const std::filesystem::path& file, Links links = Links::refuse);

std::expected<std::string, ReadFailure> read_bounded(const std::filesystem::path& file, std::uint64_t cap,
                                                     Links links = Links::refuse);

}  // namespace vorn_base
