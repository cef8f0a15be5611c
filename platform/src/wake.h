// The wake-up of one sleeping thread: a semaphore and a `notified` flag.
// `notify` signals only when the flag was clear, so any number of
// notifications before the sleeper wakes cost one signal; the sleeper clears
// the flag each time it wakes, then looks at whatever it was woken for.
// Any thread may notify; one thread sleeps on it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/src/semaphore.h"

namespace vorn_platform {

class Wake {
 public:
  bool ok() const noexcept { return semaphore_.ok(); }

  void notify() noexcept {
    if (!notified_.exchange(true, std::memory_order_acq_rel)) semaphore_.signal();
  }

  // Sleeps until notified. The flag is cleared with an exchange, so a
  // notifier that saw it still set had published its news before the clear.
  void wait_for_signal() noexcept {
    semaphore_.wait();
    notified_.exchange(false, std::memory_order_acq_rel);
  }

  // The same, giving up when the monotonic clock reaches `until_ns`: false
  // when no notification came by then.
  bool wait_until(std::int64_t until_ns) noexcept {
    if (!semaphore_.wait_until(until_ns)) return false;
    notified_.exchange(false, std::memory_order_acq_rel);
    return true;
  }

  // The same without sleeping: false when no notification was waiting.
  bool poll() noexcept {
    if (!semaphore_.try_wait()) return false;
    notified_.exchange(false, std::memory_order_acq_rel);
    return true;
  }

 private:
  Semaphore semaphore_;
  std::atomic<bool> notified_{false};
};

}  // namespace vorn_platform
