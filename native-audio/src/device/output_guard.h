// The device-side latch over every output buffer: a 10 ms fade-in after each
// output cut, and silence with a latched fault when the output is invalid,
// clipped or delivered too late.
//
// The mixer has already shaped and cleaned the mix; what trips this guard is
// what bypasses it (the test beep, a non-finite sample) and lateness. A trip
// stores its reason in the lifecycle's fault word and turns the monitor
// switch off; only turning sound on again clears it.
//
// Output callback only: `finish` takes no lock and allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio-render/src/renderer/shared.h"
#include "base/src/realtime.h"
#include "native-audio/src/lifecycle/lifecycle.h"

namespace vorn_native_audio::device::output_guard {

// The lifecycle's fault word.
inline constexpr std::uint64_t late_fault = 1;     // "Sound muted after a long audio delay"
inline constexpr std::uint64_t clipped_fault = 2;  // "Sound muted after invalid or clipped output"
// A sample at or above this magnitude trips the guard.
inline constexpr float trip_level = 0.9999f;

// What the guards of a session's streams count for its report and status,
// whichever stream was playing: buffers whose work outlasted their period
// (every one, not a sample of them), and the mutes with the time of the last.
// Single atomics, written on the output callback, read anywhere.
struct Record {
  std::atomic<std::uint64_t> late_callbacks{0};
  std::atomic<std::uint64_t> mutes{0};
  std::atomic<std::uint64_t> last_mute_ns{0};     // on `audio_input::clock::mono_ns`; 0 before the first
  std::atomic<std::uint64_t> last_mute_frame{0};  // the renderer's position then
};

class OutputGuard {
 public:
  // `record`, when given, outlives the guard.
  OutputGuard(lifecycle::Lifecycle lifecycle, std::uint64_t seen_cuts, Record* record = nullptr) noexcept
      : lifecycle_(std::move(lifecycle)), record_(record), seen_cuts_(seen_cuts) {}

  // Post-processes one device buffer spent `elapsed_ns` into its callback so
  // far; the number of non-zero samples it leaves.
  std::uint64_t finish(std::span<float> samples, std::size_t channels, std::uint32_t rate, std::uint64_t elapsed_ns,
                       vorn_audio_render::Shared& shared) noexcept VORN_NONBLOCKING;
  std::uint64_t finish(std::span<std::int16_t> samples, std::size_t channels, std::uint32_t rate,
                       std::uint64_t elapsed_ns, vorn_audio_render::Shared& shared) noexcept VORN_NONBLOCKING;
  std::uint64_t finish(std::span<std::uint16_t> samples, std::size_t channels, std::uint32_t rate,
                       std::uint64_t elapsed_ns, vorn_audio_render::Shared& shared) noexcept VORN_NONBLOCKING;

  float gain() const noexcept { return gain_; }

 private:
  template <class Sample>
  std::uint64_t run(std::span<Sample> samples, std::size_t channels, std::uint32_t rate, std::uint64_t elapsed_ns,
                    vorn_audio_render::Shared& shared) noexcept;
  template <class Sample>
  std::uint64_t silence(std::span<Sample> samples) noexcept;

  lifecycle::Lifecycle lifecycle_;
  Record* record_ = nullptr;
  std::uint64_t seen_cuts_ = 0;
  float gain_ = 0.0f;
};

}  // namespace vorn_native_audio::device::output_guard
