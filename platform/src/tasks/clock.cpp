/*
 * Waits for a condition up to an absolute deadline on the monotonic clock.
 */
#include "platform/src/tasks/clock.h"

#include <chrono>

#include "platform/src/clock.h"

namespace vorn_platform::tasks {

std::int64_t MonotonicClock::now_ns() const { return monotonic_ns(); }

bool MonotonicClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                                std::int64_t deadline_ns, const std::function<bool()>& ready) const {
  // A wake-up can be spurious, so each round tests the condition again and waits only for the time
  // left; a past deadline never blocks.
  while (!ready()) {
    const std::int64_t left = deadline_ns - now_ns();
    if (left <= 0) return ready();
    cv.wait_for(lock, std::chrono::nanoseconds(left));
  }
  return true;
}

}  // namespace vorn_platform::tasks
