// The monotonic clock, for the renderer's timed waits.
#pragma once

#include <cstdint>
#include <ctime>

namespace vorn_platform {

// The monotonic clock, in nanoseconds.
inline std::int64_t monotonic_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace vorn_platform
