// The one stereo frame, and the non-owning view of a block of them, that every
// block, voice, chain and mixer stage passes along. Two floats, laid out as a
// pair, so a block of frames is interleaved left/right.
#pragma once

#include <cstddef>
#include <span>

namespace vorn_base {

struct Frame {
  float left = 0.0f;
  float right = 0.0f;

  // Channel 0 is left, 1 right: for loops over both channels.
  constexpr float& operator[](std::size_t channel) noexcept { return channel == 0 ? left : right; }
  constexpr const float& operator[](std::size_t channel) const noexcept { return channel == 0 ? left : right; }
  friend constexpr bool operator==(const Frame&, const Frame&) = default;
};

static_assert(sizeof(Frame) == 2 * sizeof(float));

// A block of frames someone else owns.
using Frames = std::span<Frame>;
using ConstFrames = std::span<const Frame>;

}  // namespace vorn_base
