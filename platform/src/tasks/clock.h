// The clock the runtime's timed waits read: the monotonic clock in
// production, a hand-moved one in tests, so a five-second limit is tested
// without five seconds.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vorn_platform::tasks {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::int64_t now_ns() const = 0;
  // Waits on `cv` (with `lock` held) until `ready` holds or this clock reaches
  // `deadline_ns`; gives `ready()`.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline_ns,
                          const std::function<bool()>& ready) const = 0;
};

class MonotonicClock final : public Clock {
 public:
  std::int64_t now_ns() const override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, std::int64_t deadline_ns,
                  const std::function<bool()>& ready) const override;
};

}  // namespace vorn_platform::tasks
