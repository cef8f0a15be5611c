/*
 * Opens a file, proves on the open descriptor that it is a regular one, and reads it whole into a
 * string of bounded size. The bounded read goes through the opening function first and then works
 * on that descriptor alone, so what was checked and what is read are the same file. Every failure
 * comes back as a value with its kind, errno, path and cap, from which the two text forms are
 * made.
 */
#include "base/src/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>

namespace vorn_base {

std::string ReadFailure::cause() const {
  switch (kind) {
    case Kind::not_regular: return "not a regular file";
    case Kind::too_large: return "larger than " + std::to_string(cap) + " bytes";
    case Kind::system: break;
  }
  return std::strerror(error);
}

std::string ReadFailure::sentence() const {
  switch (kind) {
    case Kind::not_regular: return path.string() + " is not a regular file";
    case Kind::too_large: return path.string() + " is larger than " + std::to_string(cap) + " bytes";
    case Kind::system: break;
  }
  return "could not read " + path.string() + ": " + std::strerror(error);
}

std::expected<Fd, ReadFailure> open_regular(const std::filesystem::path& file, Links links) {
  // The cap is 0 here because opening has none; read_bounded rebuilds the failure with its own.
  auto failed = [&](ReadFailure::Kind kind, int error) { return std::unexpected(ReadFailure{kind, error, file, 0}); };
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before its type could be checked.
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (links == Links::refuse ? O_NOFOLLOW : 0);
  Fd fd(::openat(AT_FDCWD, file.c_str(), flags));
  if (!fd) return failed(ReadFailure::Kind::system, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed(ReadFailure::Kind::system, errno);
  if (!S_ISREG(info.st_mode)) return failed(ReadFailure::Kind::not_regular, 0);
  // A regular file never blocks a read; later readers of the descriptor
  // expect the ordinary mode.
  if (::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
    return failed(ReadFailure::Kind::system, errno);
  }
  return fd;
}

std::expected<std::string, ReadFailure> read_bounded(const std::filesystem::path& file, std::uint64_t cap,
                                                     Links links) {
  auto failed = [&](ReadFailure::Kind kind, int error) {
    return std::unexpected(ReadFailure{kind, error, file, cap});
  };
  auto opened = open_regular(file, links);
  if (!opened) return failed(opened.error().kind, opened.error().error);
  const int fd = opened->get();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failed(ReadFailure::Kind::system, errno);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size > cap) return failed(ReadFailure::Kind::too_large, 0);
  // One byte past the cap tells a file that grew since it was sized.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == text.size()) {
      if (text.size() > cap) return failed(ReadFailure::Kind::too_large, 0);
      // Doubling stops at one byte past the cap: with a cap of 100, a file sized at 10 starts with
      // 11 bytes, then 22, 44, 88 and 101.
      text.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap + 1, text.size() * 2)));
    }
    // The buffer has room left at this point, so a result of 0 can only mean the end of the file.
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(ReadFailure::Kind::system, errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > cap) return failed(ReadFailure::Kind::too_large, 0);
  text.resize(got);
  return text;
}

}  // namespace vorn_base
