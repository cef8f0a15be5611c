// Paces a stream thread that has no device clock behind it (the virtual
// device, ALSA's null and file PCMs): one buffer period after another, on
// absolute deadlines of CLOCK_MONOTONIC, so that lateness never accumulates.
// Owned by the stream's thread.
#pragma once

#include <cstdint>

namespace vorn_platform::audio {

class Pacer {
 public:
  Pacer(std::uint32_t frames, std::uint32_t rate) noexcept;
  // Sleeps until the next buffer is due; that instant. A thread that fell
  // more than a whole period behind starts counting again from now instead
  // of calling back in a burst.
  std::int64_t wait() noexcept;

 private:
  std::int64_t deadline(std::uint64_t index) const noexcept;

  std::uint64_t frames_;
  std::uint64_t rate_;
  std::int64_t start_ = 0;
  std::uint64_t index_ = 0;
};

// Sleeps until CLOCK_MONOTONIC reaches `until_ns`.
void sleep_until(std::int64_t until_ns) noexcept;

}  // namespace vorn_platform::audio
