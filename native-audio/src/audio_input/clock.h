// The audio host's one monotonic clock and the cells that tie device clocks to it.
//
// `mono_ns` counts nanoseconds since the process's epoch, fixed on first use;
// MIDI, Link, command timing and the device host clock all read it. The output
// callback alone stores the `AnchorCell` at the start of every buffer and the
// capture side alone stores the `CaptureStamp`; any thread reads either
// without locks (a copy, or none when nothing was stored or the writer kept
// the cell busy). Nothing here allocates or blocks.
#pragma once

#include <cstdint>
#include <optional>

#include "base/src/seqlock.h"

namespace vorn_native_audio::audio_input::clock {

// The process's epoch on the platform's monotonic clock, fixed by the first
// call from any thread.
std::int64_t epoch() noexcept;

// Nanoseconds elapsed since `epoch()`.
std::uint64_t mono_ns() noexcept;

// The output device's frame counter at the start of a buffer, with the
// instants it plays and was called at.
struct Anchor {
  std::uint64_t frame = 0;
  std::uint64_t playback_ns = 0;
  std::uint64_t callback_ns = 0;
  std::uint64_t mono_ns = 0;
  std::uint32_t sample_rate = 0;
  friend bool operator==(const Anchor&, const Anchor&) = default;
};

class AnchorCell {
 public:
  void store(const Anchor& a) noexcept {
    cell_.store({a.frame, a.playback_ns, a.callback_ns, a.mono_ns, a.sample_rate});
  }
  std::optional<Anchor> read() const noexcept {
    const auto w = cell_.read();
    if (!w) return std::nullopt;
    return Anchor{(*w)[0], (*w)[1], (*w)[2], (*w)[3], static_cast<std::uint32_t>((*w)[4])};
  }

 private:
  vorn_base::SeqCell<5> cell_;
};

// The latest input buffer the capture side processed.
struct Stamp {
  std::uint64_t position = 0;    // capture position of the buffer's first frame
  std::uint64_t capture_ns = 0;  // the device's capture instant, 0 when it reports none
  std::uint32_t sample_rate = 0;
  std::uint32_t frames = 0;
  std::uint64_t mono_ns = 0;  // when the buffer was processed
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

class CaptureStamp {
 public:
  void store(const Stamp& s) noexcept {
    cell_.store({s.position, s.capture_ns, s.sample_rate, s.frames, s.mono_ns});
  }
  std::optional<Stamp> read() const noexcept {
    const auto w = cell_.read();
    if (!w) return std::nullopt;
    return Stamp{(*w)[0], (*w)[1], static_cast<std::uint32_t>((*w)[2]),
                 static_cast<std::uint32_t>((*w)[3]), (*w)[4]};
  }

 private:
  vorn_base::SeqCell<5> cell_;
};

}  // namespace vorn_native_audio::audio_input::clock
