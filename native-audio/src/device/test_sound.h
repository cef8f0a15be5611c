// The output test beep: a 440 Hz tone of 0.42 s that the page can ask for to
// check the current output, scheduled in rendered frames so that it plays in
// step with the music.
//
// `Signal::request` runs on the output worker: it checks that a beep may sound
// now and schedules it; `until` and `identity` are the only words it changes
// by compare-and-swap, and `identity` is raised last. `Diagnostic::mix` runs
// on the output callback after the renderer filled the buffer, notices a new
// beep only through `identity`, takes no lock and allocates nothing. Anything
// that changes the conditions (sound off and on, a cut, a phase change, a
// fault) ends a playing beep for good.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "audio-render/src/renderer/shared.h"
#include "base/src/realtime.h"
#include "base/src/result.h"
#include "native-audio/src/lifecycle/lifecycle.h"

namespace vorn_native_audio::device::test_sound {

inline constexpr double tone_hz = 440.0;
inline constexpr double peak = 0.05;
inline constexpr double rise_seconds = 0.03;
inline constexpr double fall_end_seconds = 0.4;
// The beep lasts 42 hundredths of a second.
inline constexpr std::uint64_t length_hundredths = 42;

// Frames the beep covers at `rate`: ⌈rate × 0.42⌉.
constexpr std::uint64_t beep_frames(std::uint32_t rate) noexcept {
  return (static_cast<std::uint64_t>(rate) * length_hundredths + 99) / 100;
}
// The beep's value `position` frames into it at `rate`.
float beep_value(std::uint64_t position, std::uint32_t rate) noexcept;

struct Signal {
  Signal(std::uint32_t rate, bool locked) noexcept : rate(rate), locked(locked) {}

  // Schedules a beep from the current rendered frame, or why not.
  vorn_base::Result<> request(const vorn_audio_render::Shared& shared, const lifecycle::Lifecycle& lifecycle);

  std::atomic<std::uint64_t> identity{0};
  std::atomic<std::uint64_t> until{0};
  // Raised whenever sound comes on again or the output changes: a playing beep ends.
  std::atomic<std::uint64_t> sound_on_count{0};
  std::atomic<std::uint64_t> requested_sound_on{0};
  std::atomic<std::uint64_t> requested_generation{0};
  std::atomic<std::uint64_t> requested_cuts{0};
  const std::uint32_t rate;
  const bool locked;
};

class Diagnostic {
 public:
  // An earlier beep than the signal's current one is never replayed.
  Diagnostic(std::shared_ptr<Signal> signal, std::shared_ptr<vorn_audio_render::Shared> shared,
             lifecycle::Lifecycle lifecycle) noexcept;

  // Adds the beep to channels 0 and 1 of one interleaved device buffer and
  // keeps the renderer's non-zero sample count exact.
  void mix(std::span<float> samples, std::size_t channels) noexcept VORN_NONBLOCKING;
  void mix(std::span<std::int16_t> samples, std::size_t channels) noexcept VORN_NONBLOCKING;
  void mix(std::span<std::uint16_t> samples, std::size_t channels) noexcept VORN_NONBLOCKING;

  bool active() const noexcept { return active_; }

 private:
  template <class Sample>
  void play(std::span<Sample> samples, std::size_t channels) noexcept;
  bool may_sound() const noexcept;

  std::shared_ptr<Signal> signal_;
  std::shared_ptr<vorn_audio_render::Shared> shared_;
  lifecycle::Lifecycle lifecycle_;
  std::uint64_t last_identity_ = 0;
  std::uint64_t sound_on_ = 0;
  std::uint64_t generation_ = 0;
  std::uint64_t cuts_ = 0;
  std::uint32_t position_ = 0;
  bool active_ = false;
};

}  // namespace vorn_native_audio::device::test_sound
