/*
 * Learns the period of a helper's posts and waits for the next one asleep, then spinning, then
 * asleep again. The wait itself records only timer lateness; its caller must report posts through
 * posted(), or no period is ever known.
 */
#include "platform/src/cadence.h"

#include <algorithm>

#include "platform/src/spin.h"

namespace vorn_platform {

void Cadence::posted(std::int64_t now) noexcept {
  const bool new_period = start_ == 0 || now - last_ >= cadence_gap_ns;
  last_ = now;
  if (!new_period) return;
  const std::int64_t period = start_ == 0 ? 0 : now - start_;
  period_ = period <= cadence_max_period_ns ? period : 0;
  start_ = now;
}

std::optional<std::int64_t> Cadence::due(std::int64_t now) const noexcept {
  if (period_ == 0) return std::nullopt;
  // With a 10 ms period and a post due at 20 ms, asking at 35 ms skips two periods and gives 40
  // ms.
  std::int64_t next = start_ + period_;
  // Past its watch already: the period's post went by unseen.
  if (now > next + cadence_lead_ns) next += ((now - next - cadence_lead_ns) / period_ + 1) * period_;
  return next;
}

void Cadence::woke(std::int64_t late) noexcept {
  late = std::clamp<std::int64_t>(late, 0, cadence_max_lateness_ns);
  // From 0, a wake-up 400,000 ns late raises the estimate to 100,000; a punctual one then lowers
  // it by 3,125.
  lateness_ += late > lateness_ ? (late - lateness_) / 4 : -((lateness_ - late) / 32);
}

void wait_in_cadence(Wake& wake, Cadence& cadence) noexcept {
  const std::int64_t now = monotonic_ns();
  if (const std::optional<std::int64_t> due = cadence.due(now)) {
    const std::int64_t alarm = *due - cadence_lead_ns - cadence.lateness();
    const std::int64_t watch_until = *due + cadence_lead_ns;
    if (now < alarm) {
      if (wake.wait_until(alarm)) return;
      cadence.woke(monotonic_ns() - alarm);
    }
    while (monotonic_ns() < watch_until) {
      if (wake.poll()) return;
      spin_pause();
    }
  }
  wake.wait_for_signal();
}

}  // namespace vorn_platform
