/*
 * Wraps a file descriptor with writes that finish or fail, and puts a buffer in front of it.
 * write_fully carries the sequential output of both classes, retrying interrupted and partial
 * writes. BufferedFile counts the bytes already in the file in start_ and the waiting ones in
 * used_, and the two move together so that their sum stays the logical position. Its first error
 * is stored in error_, which write and flush check before doing anything else; seek and take meet
 * it through flush.
 */
#include "native-audio/src/bounce/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/src/os_error.h"
#include "platform/src/file_sync.h"

namespace vorn_native_audio::bounce {
namespace {

std::unexpected<std::string> os_failure(int error) { return std::unexpected(vorn_base::os_error_text(error)); }

// 0 once every byte is written, else the errno.
int write_fully(int fd, std::span<const std::uint8_t> bytes) {
  // The system may take fewer bytes than offered: if 600 of 1000 go out, the next turn offers the
  // remaining 400.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that takes nothing would loop for ever
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Emptying the source leaves one owner, so the descriptor is not closed twice.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<File, int> File::create_new(const std::filesystem::path& path, int flags, mode_t mode) {
  // O_EXCL makes the existence check and the creation one step, so two processes cannot both
  // create the same name. O_CLOEXEC keeps the descriptor out of programs started later.
  const int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno);
  return File(fd);
}

vorn_base::Result<void> File::write_all(std::span<const std::uint8_t> bytes) {
  if (const int error = write_fully(fd_, bytes)) return os_failure(error);
  return {};
}

// Unlike write_all, the offset is advanced by hand, since pwrite leaves the file position alone.
vorn_base::Result<void> File::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return os_failure(EIO);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return {};
}

vorn_base::Result<std::uint64_t> File::seek(std::uint64_t offset) {
  const off_t at = ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) return os_failure(errno);
  return static_cast<std::uint64_t>(at);
}

vorn_base::Result<std::uint64_t> File::seek_end() {
  const off_t at = ::lseek(fd_, 0, SEEK_END);
  if (at < 0) return os_failure(errno);
  return static_cast<std::uint64_t>(at);
}

vorn_base::Result<void> File::sync() {
  if (const int error = vorn_platform::full_sync(fd_)) return os_failure(error);
  return {};
}

vorn_base::Result<void> File::close() {
  // The descriptor is given up before closing, so the destructor cannot close a number that may
  // already belong to another file. An interrupted close counts as success.
  const int fd = std::exchange(fd_, -1);
  // Linux frees the descriptor even when close reports an error: never retry.
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return os_failure(errno);
  return {};
}

BufferedFile::BufferedFile(File file)
    : file_(std::move(file)), buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(buffer_bytes)) {
  const off_t at = ::lseek(file_.fd(), 0, SEEK_CUR);
  // A pipe has no position; its bytes still go out in order.
  start_ = at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

vorn_base::Result<void> BufferedFile::failure() const { return os_failure(error_); }

vorn_base::Result<void> BufferedFile::write(std::span<const std::uint8_t> bytes) {
  if (error_ != 0) return failure();
  while (!bytes.empty()) {
    // Going straight through is only right with an empty buffer, or later bytes would overtake
    // earlier ones. With 1048000 bytes waiting and 2000000 arriving, 576 fill the buffer, it is
    // flushed, and the other 1999424 skip it.
    if (used_ == 0 && bytes.size() >= buffer_bytes) {
      if ((error_ = write_fully(file_.fd(), bytes)) != 0) return failure();
      start_ += bytes.size();
      return {};
    }
    const std::size_t n = std::min(buffer_bytes - used_, bytes.size());
    std::memcpy(buffer_.get() + used_, bytes.data(), n);
    used_ += n;
    bytes = bytes.subspan(n);
    if (used_ == buffer_bytes) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
  }
  return {};
}

vorn_base::Result<void> BufferedFile::flush() {
  if (error_ != 0) return failure();
  if (used_ == 0) return {};
  // On failure used_ and start_ stay as they were; how much reached the file is unknown, and
  // error_ blocks further writes.
  if ((error_ = write_fully(file_.fd(), std::span(buffer_.get(), used_))) != 0) return failure();
  start_ += used_;
  used_ = 0;
  return {};
}

vorn_base::Result<void> BufferedFile::seek(std::uint64_t offset) {
  // Waiting bytes belong at the old position, so they must go out before it moves.
  if (auto flushed = flush(); !flushed) return flushed;
  const off_t at = ::lseek(file_.fd(), static_cast<off_t>(offset), SEEK_SET);
  if (at < 0) {
    error_ = errno;
    return failure();
  }
  start_ = static_cast<std::uint64_t>(at);
  return {};
}

vorn_base::Result<File> BufferedFile::take() && {
  if (auto flushed = flush(); !flushed) return std::unexpected(std::move(flushed).error());
  return std::move(file_);
}

}  // namespace vorn_native_audio::bounce
