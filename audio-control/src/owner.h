// Owner ids: one process-wide counter from which sessions and prepared voices
// draw their ids, so that no two of them ever share one. Safe from any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace vorn_audio_control {

// The next id (the first is 1); none once the counter has reached the top,
// which it then keeps.
std::optional<std::uint64_t> next_owner() noexcept;

namespace detail {
// Moves the counter, so tests can reach its end; returns the old value.
std::uint64_t exchange_owner_counter(std::uint64_t value) noexcept;
}  // namespace detail

}  // namespace vorn_audio_control
