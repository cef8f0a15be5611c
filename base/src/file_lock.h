// Exclusive advisory locks on a lock file (flock), shared between processes.
// The lock binds only code that takes it and ends when the file is closed or
// the process ends. The lock file is created when missing and never truncated
// or removed. Blocking calls; not for real-time code.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>

namespace vorn_base::file_lock {

// A held lock; moving hands it on, destruction releases it.
class Held {
 public:
  explicit Held(int fd) : fd_(fd) {}
  Held(Held&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Held& operator=(Held&& other) noexcept;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held();

 private:
  int fd_;
};

// Waits as long as another holder keeps the lock. The error is a sentence.
std::expected<Held, std::string> acquire(const std::filesystem::path& file);
// Tries every 50 ms until `timeout` has passed (once for a zero timeout).
std::expected<Held, std::string> acquire_for(const std::filesystem::path& file,
                                             std::chrono::milliseconds timeout);

// Why `try_acquire` got no lock: the file could not be opened (`opened`
// false), or another holder has it or locking failed (`opened` true).
struct NotTaken {
  bool opened = false;
  int error = 0;  // errno
  std::string sentence;
};
// Takes the lock only when no one holds it; never waits. With
// `refuse_links` a link at `file` fails to open (ELOOP), so a link placed
// after a caller looked fails as the look does.
std::expected<Held, NotTaken> try_acquire(const std::filesystem::path& file, bool refuse_links = false);

// Runs `action` while holding the lock and gives its outcome, or the error that
// kept it from running.
template <class F>
auto locked(const std::filesystem::path& file, F&& action)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  auto held = acquire(file);
  if (!held) return std::unexpected(std::move(held.error()));
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    std::invoke(std::forward<F>(action));
    return {};
  } else {
    return std::invoke(std::forward<F>(action));
  }
}

template <class F>
auto locked_for(const std::filesystem::path& file, std::chrono::milliseconds timeout, F&& action)
    -> std::expected<std::invoke_result_t<F>, std::string> {
  auto held = acquire_for(file, timeout);
  if (!held) return std::unexpected(std::move(held.error()));
  if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
    std::invoke(std::forward<F>(action));
    return {};
  } else {
    return std::invoke(std::forward<F>(action));
  }
}

}  // namespace vorn_base::file_lock
