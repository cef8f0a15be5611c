// The session's one monotonic clock, on which every gesture it receives is
// stamped: nanoseconds since the process's epoch, fixed on first use.
#pragma once

#include <cstdint>

namespace vorn_native_window::view::clock {

// The host's own clock, read through the door.
std::uint64_t mono_ns() noexcept;

}  // namespace vorn_native_window::view::clock
