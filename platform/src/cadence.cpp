#include "platform/src/cadence.h"

#include <ctime>

#include "platform/src/spin.h"

namespace vorn_platform {

std::int64_t monotonic_ns() noexcept {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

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
  std::int64_t next = start_ + period_;
  // Past its watch already: the period's post went by unseen.
  if (now > next + cadence_lead_ns) next += ((now - next - cadence_lead_ns) / period_ + 1) * period_;
  return next;
}

void wait_in_cadence(Wake& wake, const Cadence& cadence) noexcept {
  const std::int64_t now = monotonic_ns();
  if (const std::optional<std::int64_t> due = cadence.due(now)) {
    const std::int64_t watch_from = *due - cadence_lead_ns;
    const std::int64_t watch_until = *due + cadence_lead_ns;
    if (now < watch_from && wake.wait_until(watch_from)) return;
    while (monotonic_ns() < watch_until) {
      if (wake.poll()) return;
      spin_pause();
    }
  }
  wake.wait_for_signal();
}

}  // namespace vorn_platform
