#include "native-audio/src/audio_input/clock.h"

#include <atomic>

#include "platform/src/clock.h"

namespace vorn_native_audio::audio_input::clock {

namespace {
// 0 until the first call; a compare-and-swap rather than a guarded static, so
// that the first call from an audio thread takes no lock.
std::atomic<std::int64_t> epoch_cell{0};
}  // namespace

std::int64_t epoch() noexcept {
  std::int64_t e = epoch_cell.load(std::memory_order_acquire);
  if (e != 0) return e;
  std::int64_t now = vorn_platform::monotonic_ns();
  if (now == 0) now = 1;
  if (epoch_cell.compare_exchange_strong(e, now, std::memory_order_acq_rel)) return now;
  return e;
}

std::uint64_t mono_ns() noexcept {
  const std::int64_t start = epoch();
  const std::int64_t now = vorn_platform::monotonic_ns();
  return now > start ? static_cast<std::uint64_t>(now - start) : 0;
}

}  // namespace vorn_native_audio::audio_input::clock
