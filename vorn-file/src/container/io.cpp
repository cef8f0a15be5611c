/*
 * Puts POSIX descriptors and in-memory bytes behind the container's source, sink and reader
 * interfaces. The positioned read and the descriptor write loop over short transfers until the
 * request is met, while the sequential reader hands back what a single read gives. Those three
 * repeat interrupted calls, and other system errors come back as text taken from `errno`.
 */
#include "vorn-file/src/container/io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn_file::container::io {
namespace {

// Call this straight after the failed system call, before anything else can change `errno`.
std::unexpected<Failure> system_failure() { return std::unexpected(Failure(std::strerror(errno))); }

std::expected<int, Failure> open_read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_failure();
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<FdSource>, Failure> FdSource::open(const std::filesystem::path& path) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<FdSource>(*fd);
}

FdSource::~FdSource() { ::close(fd_); }

std::expected<std::uint64_t, Failure> FdSource::size() {
  struct stat info {};
  if (::fstat(fd_, &info) != 0) return system_failure();
  return static_cast<std::uint64_t>(info.st_size);
}

std::expected<std::size_t, Failure> FdSource::read_at(std::uint64_t position, char* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    // `pread` leaves the descriptor's own offset alone. If 60 of 100 bytes arrive, the next pass
    // asks for 40 at `position + 60`.
    const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(position + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure();
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::expected<std::size_t, Failure> MemorySource::read_at(std::uint64_t position, char* out, std::size_t count) {
  // Tested first so that the subtraction below cannot wrap.
  if (position >= bytes_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(count, bytes_.size() - position);
  std::memcpy(out, bytes_.data() + position, n);
  return n;
}

std::expected<void, Failure> FdSink::write(std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure();
    }
    // A zero return sets no `errno` and makes no progress, so looping on could spin forever; it is
    // reported as an I/O error.
    if (n == 0) return std::unexpected(Failure(std::strerror(EIO)));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::unique_ptr<FdReader>, Failure> FdReader::open(const std::filesystem::path& path) {
  auto fd = open_read(path);
  if (!fd) return std::unexpected(fd.error());
  return std::make_unique<FdReader>(*fd);
}

FdReader::~FdReader() { ::close(fd_); }

std::expected<std::size_t, Failure> FdReader::read(char* out, std::size_t count) {
  while (true) {
    // One read may give fewer bytes than asked before the end, so callers go on until 0.
    const ssize_t n = ::read(fd_, out, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return system_failure();
  }
}

std::expected<std::size_t, Failure> MemoryReader::read(char* out, std::size_t count) {
  // `n` is capped at what is left, so `at_` never passes the size and the subtraction cannot wrap.
  const std::size_t n = std::min(count, bytes_.size() - at_);
  std::memcpy(out, bytes_.data() + at_, n);
  at_ += n;
  return n;
}

}  // namespace vorn_file::container::io
