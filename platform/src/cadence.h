// Waking a helper ahead of its periodic work.
//
// A device helper is posted work once or twice every audio period. Asleep,
// it starts only once the system has woken it, which on a virtual machine or
// from a deep idle state takes a tenth of a millisecond or more, a large share
// of a short block. A helper that has learnt the period sleeps until shortly
// before the next post is due and watches for it awake, so the post finds it
// running (and the poster makes no system call). The watch lasts at most
// twice the lead; a post that does not come in it is waited for asleep, as
// without a cadence.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/src/wake.h"

namespace vorn_platform {

// How long before a post is due the helper starts watching for it.
inline constexpr std::int64_t cadence_lead_ns = 250'000;
// A post this long after the one before starts a new period.
inline constexpr std::int64_t cadence_gap_ns = 1'000'000;
// Longer periods are not anticipated.
inline constexpr std::int64_t cadence_max_period_ns = 100'000'000;

// The monotonic clock, in nanoseconds.
std::int64_t monotonic_ns() noexcept;

// The period of a helper's posts, learnt from when they came.
class Cadence {
 public:
  // A post came at `now`.
  void posted(std::int64_t now) noexcept;
  // When the first post of the period after `now` is due; none while no
  // period is known. A period whose post did not come moves the next one on
  // by whole periods.
  std::optional<std::int64_t> due(std::int64_t now) const noexcept;

 private:
  std::int64_t last_ = 0;    // the latest post
  std::int64_t start_ = 0;   // the first post of the latest period
  std::int64_t period_ = 0;  // 0: not known
};

// Waits for `wake`'s notification: asleep until the lead before the cadence's
// next post, then awake until the lead after it, then asleep again.
void wait_in_cadence(Wake& wake, const Cadence& cadence) noexcept;

}  // namespace vorn_platform
