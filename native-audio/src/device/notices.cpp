/*
 * Sorts stream error reports into counters or one stored failure code, and keeps running maxima of
 * callback size and load. One table maps kinds to codes and, scanned backwards, a stored code to
 * its name.
 */
#include "native-audio/src/device/notices.h"

#include <array>

namespace vorn_native_audio::device {

namespace {

// Indexed by the layer's kind number; 0 marks the kinds that are only counted.
constexpr std::array<std::uint32_t, vorn_platform::audio::error_kinds> codes{1, 0, 2, 3, 4, 5, 0, 6, 7, 8, 9, 0, 11, 12};

void raise(std::atomic<std::uint32_t>& field, std::uint32_t value) noexcept {
  std::uint32_t seen = field.load(std::memory_order_relaxed);
  // A failed exchange reloads seen: a larger concurrent value ends the loop, while a concurrent
  // reset to 0 retries, so 500 is still stored.
  while (value > seen && !field.compare_exchange_weak(seen, value, std::memory_order_acq_rel)) {
  }
}

}  // namespace

std::optional<std::uint32_t> failure_code(ErrorKind kind) noexcept {
  const auto index = static_cast<std::size_t>(kind);
  if (index >= codes.size() || codes[index] == 0) return std::nullopt;
  return codes[index];
}

std::string_view failure_name(std::uint32_t code) noexcept {
  for (std::size_t k = 0; k < codes.size(); ++k) {
    if (codes[k] != 0 && codes[k] == code) return vorn_platform::audio::error_kind_name(static_cast<ErrorKind>(k));
  }
  return {};
}

bool StreamNotices::record(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::DeviceChanged: device_changes.fetch_add(1, std::memory_order_acq_rel); break;
    case ErrorKind::RealtimeDenied: realtime_denied.fetch_add(1, std::memory_order_acq_rel); return false;
    case ErrorKind::Xrun: xruns.fetch_add(1, std::memory_order_acq_rel); return false;
    default: {
      std::uint32_t none = 0;
      // Succeeds only while error is 0, so the first failure stays. A kind without a code stores
      // 12, because 0 would read as no failure.
      error.compare_exchange_strong(none, failure_code(kind).value_or(12), std::memory_order_acq_rel);
    }
  }
  return attached.load(std::memory_order_acquire);
}

void StreamNotices::raise_frames(std::uint32_t value) noexcept { raise(frames, value); }
void StreamNotices::raise_load(std::uint32_t value) noexcept { raise(load, value); }

}  // namespace vorn_native_audio::device
