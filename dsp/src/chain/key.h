// What the compressor and the dynamic equaliser listen to: their own input,
// one track key of the bus, or the notes or beat level the chain's caller
// supplies with every frame (KeyInputs).
//
// KeyInputs is a per-frame view filled by the caller (the block mixer) and
// read, never kept, by every block of the chain. It allocates nothing.
#pragma once

#include <cstdint>
#include <span>

#include "dsp/src/chain/frame.h"

namespace vorn_dsp::chain::dynamics {

struct KeySource {
  enum class Type : std::uint8_t { Own = 0, Notes = 1, Beat = 2, Track = 3 };
  Type type = Type::Own;
  std::uint32_t track = 0;  // the track key index, for Track only

  static constexpr KeySource own() noexcept { return {}; }
  static constexpr KeySource notes() noexcept { return {Type::Notes, 0}; }
  static constexpr KeySource beat() noexcept { return {Type::Beat, 0}; }
  static constexpr KeySource track_key(std::uint32_t n) noexcept { return {Type::Track, n}; }

  friend bool operator==(const KeySource&, const KeySource&) = default;
};

struct KeyInputs {
  std::span<const Frame> tracks;  // current frame of each track key, by key number (at most 8)
  float notes = 0.0f;             // velocity 0..1 of a note starting on this frame, else 0
  float beat = 0.0f;              // 1 on a frame where a beat falls, else 0
};

}  // namespace vorn_dsp::chain::dynamics
