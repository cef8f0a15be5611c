// What a stream's callbacks leave for the output worker: counters of the
// reports that are no failure, the code of the first failure, the largest
// callback size and load, and whether the stream holds the renderer.
//
// One per stream, shared by its data callback (`frames`, `load`), its error
// callback (the counters, `error`) and the output worker (which swaps `load`
// back to 0 and writes `attached`). Every field is a plain atomic: no side
// locks or waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/src/audio/device.h"

namespace vorn_native_audio::device {

using vorn_platform::audio::ErrorKind;

// The failure code stored for a kind; none for the three kinds that are only counted.
std::optional<std::uint32_t> failure_code(ErrorKind kind) noexcept;
// The kind's name for a stored code ("DeviceNotAvailable" for 2); empty for 0, 10 and unknown codes.
std::string_view failure_name(std::uint32_t code) noexcept;

struct StreamNotices {
  std::atomic<std::uint64_t> device_changes{0};
  std::atomic<std::uint64_t> realtime_denied{0};
  std::atomic<std::uint64_t> xruns{0};
  std::atomic<std::uint32_t> error{0};   // the first failure's code; never overwritten
  std::atomic<std::uint32_t> frames{0};  // the largest callback, in frames
  std::atomic<std::uint32_t> load{0};    // the largest load since the worker read it, in thousandths of a period
  std::atomic<bool> attached{false};

  // Counts or stores one report; whether it ends a beep while attached.
  bool record(ErrorKind kind) noexcept;
  void raise_frames(std::uint32_t value) noexcept;
  void raise_load(std::uint32_t value) noexcept;
  // The worker's read: the largest load since the last take, leaving 0.
  std::uint32_t take_load() noexcept { return load.exchange(0, std::memory_order_acq_rel); }
};

}  // namespace vorn_native_audio::device
