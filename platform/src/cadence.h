// Waking a helper ahead of its periodic work.
//
// A device helper is posted work once or twice every audio period. Asleep,
// it starts only once the system has woken it, which on a virtual machine or
// from a deep idle state takes a tenth of a millisecond or more, a large share
// of a short block. A helper that has learnt the period sleeps until shortly
// before the next post is due and watches for it awake, so the post finds it
// running (and the poster makes no system call). The watch lasts at most
// twice the lead; a post that does not come in it is waited for asleep, as
// without a cadence. Timed wake-ups themselves come late on such machines
// (a tenth of a millisecond and more), so the helper also learns how late
// and sets its timer that much earlier.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/src/clock.h"
#include "platform/src/wake.h"

namespace vorn_platform {

// How long before a post is due the helper starts watching for it.
inline constexpr std::int64_t cadence_lead_ns = 250'000;
// A post this long after the one before starts a new period.
inline constexpr std::int64_t cadence_gap_ns = 1'000'000;
// Longer periods are not anticipated.
inline constexpr std::int64_t cadence_max_period_ns = 100'000'000;
// Timed wake-ups later than this are planned for as this late: one stray
// wake-up must not keep a helper watching for most of a period.
inline constexpr std::int64_t cadence_max_lateness_ns = 1'000'000;

// The period of a helper's posts, learnt from when they came.
class Cadence {
 public:
  // A post came at `now`.
  void posted(std::int64_t now) noexcept;
  // When the first post of the period after `now` is due; none while no
  // period is known. A period whose post did not come moves the next one on
  // by whole periods.
  std::optional<std::int64_t> due(std::int64_t now) const noexcept;
  // A timed wake-up came `late` nanoseconds after the time it was set for.
  void woke(std::int64_t late) noexcept;
  // How much earlier than the watch the timer is set: near the latest of
  // the recent wake-ups' lateness, since the estimate moves a quarter of the
  // way towards a later wake-up and a thirty-second towards an earlier one.
  std::int64_t lateness() const noexcept { return lateness_; }

 private:
  std::int64_t last_ = 0;    // the latest post
  std::int64_t start_ = 0;   // the first post of the latest period
  std::int64_t period_ = 0;  // 0: not known
  std::int64_t lateness_ = 0;
};

// Waits for `wake`'s notification: asleep until the lead (and the timer's
// lateness) before the cadence's next post, then awake until the lead after
// it, then asleep again.
void wait_in_cadence(Wake& wake, Cadence& cadence) noexcept;

}  // namespace vorn_platform
