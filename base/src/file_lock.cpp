/*
 * Takes an exclusive flock on a lock file in three ways: waiting without limit, not waiting at
 * all, or polling until a deadline. Each opens the file, gives the descriptor to a Held, then
 * locks; the lock lives as long as that descriptor, so closing it is the release.
 */
#include "base/src/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vorn_base::file_lock {
namespace {

std::string failure(std::string_view what, const std::filesystem::path& file, int error) {
  return "could not " + std::string(what) + " " + file.string() + ": " + std::strerror(error);
}

std::expected<int, std::string> open_lock_file(const std::filesystem::path& file) {
  // Close-on-exec matters because a flock belongs to the open file: a program started meanwhile
  // would otherwise keep the lock alive.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(failure("open the lock file", file, errno));
  return fd;
}

}  // namespace

Held& Held::operator=(Held&& other) noexcept {
  if (this != &other) {
    // The lock held so far is released before the other one is taken over.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Held::~Held() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<Held, std::string> acquire(const std::filesystem::path& file) {
  auto fd = open_lock_file(file);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // Owned before locking, so that a failed flock closes the descriptor on return.
  Held held(*fd);
  while (::flock(*fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(failure("lock", file, errno));
  }
  return held;
}

std::expected<Held, NotTaken> try_acquire(const std::filesystem::path& file, bool refuse_links) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (refuse_links ? O_NOFOLLOW : 0), 0666);
  if (fd < 0) return std::unexpected(NotTaken{false, errno, failure("open the lock file", file, errno)});
  Held held(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return held;
    if (errno == EINTR) continue;
    return std::unexpected(NotTaken{true, errno, failure("lock", file, errno)});
  }
}

std::expected<Held, std::string> acquire_for(const std::filesystem::path& file,
                                             std::chrono::milliseconds timeout) {
  constexpr auto poll = std::chrono::milliseconds(50);
  auto fd = open_lock_file(file);
  if (!fd) return std::unexpected(std::move(fd.error()));
  Held held(*fd);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The attempt comes before the deadline test, which is why a zero timeout still tries once.
    if (::flock(*fd, LOCK_EX | LOCK_NB) == 0) return held;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected(failure("lock", file, errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      return std::unexpected("could not lock " + file.string() + ": another program held it for longer than " +
                             std::to_string(timeout.count()) + " ms");
    }
    // The last sleep is cut to the time left: with 20 ms to go it lasts 20 ms, not 50.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
}

}  // namespace vorn_base::file_lock
