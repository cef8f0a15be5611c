/*
 * Hands out ids by a compare-and-swap loop that stops at the top value instead of wrapping to 0.
 */
#include "audio-control/src/owner.h"

#include <atomic>
#include <limits>

namespace vorn_audio_control {
namespace {
std::atomic<std::uint64_t> counter{0};
}  // namespace

std::optional<std::uint64_t> next_owner() noexcept {
  std::uint64_t current = counter.load(std::memory_order_relaxed);
  do {
    // A failed exchange reloads current, so each retry tests the limit again.
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!counter.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current + 1;
}

namespace detail {
std::uint64_t exchange_owner_counter(std::uint64_t value) noexcept { return counter.exchange(value); }
}  // namespace detail

}  // namespace vorn_audio_control
