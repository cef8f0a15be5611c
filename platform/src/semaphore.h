// A counting semaphore that starts at 0, for the renderer's wake-ups and
// joins: a POSIX unnamed semaphore, which lives where it was made (neither
// copied nor moved). `signal` never blocks and may be called on a real-time
// thread; `wait` sleeps until a signal is there and goes back to sleep when a
// POSIX signal interrupts it. Any thread may signal; any thread may wait.
#pragma once

#include <semaphore.h>

#include <cstdint>

namespace vorn_platform {

// About as long as this kind of machine takes to run a sleeping thread once
// it is signalled (tens of microseconds on a virtual machine, a hundred at
// worst): a wait that watches this long first sleeps only for a signal
// further off than its wake-up would take.
inline constexpr std::int64_t wake_up_ns = 100'000;

class Semaphore {
 public:
  Semaphore() noexcept;
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // False when the system refused to make the semaphore; nothing else may
  // then be called.
  bool ok() const noexcept { return ok_; }

  void signal() noexcept;
  void wait() noexcept;
  // Takes a waiting signal without sleeping; false when there was none.
  bool try_wait() noexcept;
  // Sleeps until a signal is there or the monotonic clock reaches `until_ns`;
  // false when the time came first.
  bool wait_until(std::int64_t until_ns) noexcept;
  // As `wait`, but watching awake for the signal for up to `watch_ns` first:
  // a signal that comes within the watch costs no wake-up.
  void wait_watching(std::int64_t watch_ns) noexcept;

 private:
  sem_t sem_;
  bool ok_ = false;
};

}  // namespace vorn_platform
