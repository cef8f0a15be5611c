// A clock for the task runtime's timed waits that moves only when a test moves
// it. A wait on it looks again every millisecond of real time, so a waiter
// sees both its condition and the test's `advance` promptly. `waiting` counts
// the waits under way, so a test moves the clock only once a waiter has read
// its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/src/tasks/clock.h"

namespace vorn_test {

class ManualClock final : public vorn_platform::tasks::Clock {
 public:
  std::int64_t now_ns() const override { return now_.load(); }
  void advance(std::int64_t ns) { now_ += ns; }

  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline_ns,
                  const std::function<bool()>& ready) const override {
    ++waiting_;
    while (!ready()) {
      if (now_ns() >= deadline_ns) {
        --waiting_;
        return ready();
      }
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    --waiting_;
    return true;
  }
  std::size_t waiting() const { return waiting_.load(); }

 private:
  std::atomic<std::int64_t> now_{0};
  mutable std::atomic<std::size_t> waiting_{0};
};

}  // namespace vorn_test
