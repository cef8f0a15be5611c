// The monotonic clock, for the renderer's timed waits, and the injectable
// clock that threads with deadlines read, so that tests step time instead of
// sleeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace vorn_platform {

// The monotonic clock, in nanoseconds.
inline std::int64_t monotonic_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Nanoseconds on some monotonic scale; safe to read from any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ns() const noexcept = 0;
};

class MonotonicClock final : public Clock {
 public:
  std::uint64_t now_ns() const noexcept override { return static_cast<std::uint64_t>(monotonic_ns()); }
};

// A clock that moves only when told: the fake for tests.
class SteppedClock final : public Clock {
 public:
  explicit SteppedClock(std::uint64_t start_ns = 1'000'000'000) noexcept : now_(start_ns) {}
  std::uint64_t now_ns() const noexcept override { return now_.load(std::memory_order_acquire); }
  void advance(std::uint64_t ns) noexcept { now_.fetch_add(ns, std::memory_order_acq_rel); }
  void set(std::uint64_t ns) noexcept { now_.store(ns, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> now_;
};

// The monotonic clock, where while `lag` is set every reading comes that much
// later than the one before it, as if the work between two readings had
// taken that long: the fake that makes a callback late without slowing it.
class LaggingClock final : public Clock {
 public:
  std::uint64_t now_ns() const noexcept override {
    const std::uint64_t lag = lag_.load(std::memory_order_acquire);
    const std::uint64_t added = lag == 0 ? added_.load(std::memory_order_acquire)
                                         : added_.fetch_add(lag, std::memory_order_acq_rel) + lag;
    return static_cast<std::uint64_t>(monotonic_ns()) + added;
  }
  void set_lag(std::uint64_t ns) noexcept { lag_.store(ns, std::memory_order_release); }

 private:
  std::atomic<std::uint64_t> lag_{0};
  mutable std::atomic<std::uint64_t> added_{0};
};

}  // namespace vorn_platform
