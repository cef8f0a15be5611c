// One folder's file events through inotify, for tests that act at the moment
// a writer reaches (its temporary made, filled, closed) rather than after a
// guessed delay that a loaded machine stretches or shrinks.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace vorn_test {

class FolderWatch {
 public:
  static constexpr std::uint32_t writes = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;

  explicit FolderWatch(const std::filesystem::path& folder, std::uint32_t mask = writes)
      : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), mask) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~FolderWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Reads events until `stop(mask, name)` answers true for one, in the order
  // they happened; false when `timeout` passes without one. The events read
  // with the one that stops are spent; a lost-events mark (IN_Q_OVERFLOW)
  // reaches `stop` with an empty name.
  template <typename Stop>
  bool wait(Stop&& stop, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
          const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
          if (stop(event->mask, name)) return true;
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left.count()));
    }
  }

 private:
  int fd_ = -1;
};

}  // namespace vorn_test
