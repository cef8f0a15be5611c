// Forcing a file's data to the storage device before a take counts as safe.
#pragma once

#include <unistd.h>

#include <cerrno>

namespace vorn_platform {

// 0 once the file's data and metadata reached the device, else the errno.
inline int full_sync(int fd) noexcept {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace vorn_platform
