// The audio-track inputs of one output buffer, borrowed from the caller for
// one `output_inner` call. Each stream is empty or holds one frame per frame
// of the buffer. Read on the audio thread only; nothing here allocates.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "base/src/frame.h"

namespace vorn_audio_render::input {

struct InputBuses {
  vorn_base::ConstFrames mix_input;      // into the main mix
  vorn_base::ConstFrames monitor_input;  // into the monitor output only
  std::array<vorn_base::ConstFrames, 6> buses{};  // the track buses of tracks 0–5

  // Every non-empty stream covers exactly `frames`, and the two side inputs
  // are finite. Track streams are cleaned as they are read instead.
  bool valid(std::size_t frames) const noexcept;
  // Frame `index` of track `track` (0–5), each channel finite and within
  // ±16; nothing past the stream's end.
  std::optional<vorn_base::Frame> track(std::size_t track, std::size_t index) const noexcept;
};

}  // namespace vorn_audio_render::input
