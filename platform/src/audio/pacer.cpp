/*
 * Turns a count of periods into absolute wake-up times, measured from the first `wait`.
 */
#include "platform/src/audio/pacer.h"

#include <cerrno>
#include <ctime>

#include "platform/src/clock.h"

namespace vorn_platform::audio {

Pacer::Pacer(std::uint32_t frames, std::uint32_t rate) noexcept
    : frames_(frames == 0 ? 1 : frames), rate_(rate == 0 ? 1 : rate) {}

std::int64_t Pacer::deadline(std::uint64_t index) const noexcept {
  // Frames to nanoseconds from the start, exactly: no per-period rounding drifts.
  const std::uint64_t frames = index * frames_;
  // Whole seconds and the remainder are scaled apart, which keeps the products small. For 512
  // frames at 44,100, index 100 is 51,200 frames: 1 s plus 7,100 frames, or 1,160,997,732 ns.
  const std::uint64_t ns = frames / rate_ * 1'000'000'000ULL + frames % rate_ * 1'000'000'000ULL / rate_;
  return start_ + static_cast<std::int64_t>(ns);
}

std::int64_t Pacer::wait() noexcept {
  const std::int64_t now = monotonic_ns();
  // The first buffer is due at once; the next is one period later.
  if (index_ == 0) {
    start_ = now;
    index_ = 1;
    return now;
  }
  std::int64_t due = deadline(index_);
  if (now - due > deadline(1) - start_) {
    start_ = now;
    index_ = 1;
    return now;
  }
  ++index_;
  sleep_until(due);
  return due;
}

void sleep_until(std::int64_t until_ns) noexcept {
  const timespec until{static_cast<time_t>(until_ns / 1'000'000'000), static_cast<long>(until_ns % 1'000'000'000)};
  // The deadline is absolute, so a sleep cut short by a signal simply starts again.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

}  // namespace vorn_platform::audio
