// What the compressor and the dynamic equaliser listen to: their own input,
// one track key of the bus, or the notes or beat level the chain's caller
// supplies with every frame (KeyInputs).
//
// KeyInputs is a per-frame view filled by the caller (the block mixer) and
// read, never kept, by every block of the chain. The Key lives inside its
// owning block and runs on that block's thread; nothing in it allocates.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/src/frame.h"
#include "base/src/process_spec.h"
#include "dsp/blocks/src/biquad.h"
#include "dsp/chain/src/params.h"
#include "dsp/chain/src/util.h"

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
  std::span<const vorn_base::Frame> tracks;  // current frame of each track key, by key number (at most 8)
  float notes = 0.0f;             // velocity 0..1 of a note starting on this frame, else 0
  float beat = 0.0f;              // 1 on a frame where a beat falls, else 0
};

// The key inputs of a run of frames: frame i reads first[i * stride], so a
// stride of 0 gives every frame the same inputs.
struct KeyFeed {
  const KeyInputs* first;
  std::size_t stride;
  const KeyInputs& operator[](std::size_t i) const noexcept { return first[i * stride]; }
  KeyFeed from(std::size_t i) const noexcept { return {first + i * stride, stride}; }
};

// The side-chain key: the source passed through a switchable high-pass and
// low-pass and scaled by the key gain, or the notes or beat level turned into
// a decaying peak hold. Adds no latency.
class Key {
 public:
  Key(KeySource source, const vorn_base::ProcessSpec& spec, double key_highpass, double key_lowpass, double key_decay,
      double key_gain_db) noexcept;

  // Row `row` of the key's rows (params::key), already clamped; others ignored.
  void set(std::size_t row, double value) noexcept;
  // The control step, every 16 frames at the start of the owner's own.
  void control(double rate) noexcept;
  // The key pair for this frame.
  vorn_base::Frame signal(vorn_base::Frame in, const KeyInputs& keys) noexcept;
  // Clears the four filter histories and the peak hold.
  void reset() noexcept;

  KeySource source;
  std::array<biquad::Biquad, 2> highpass;  // left, right
  std::array<biquad::Biquad, 2> lowpass;
  util::Smooth key_highpass;
  util::Smooth key_lowpass;
  util::Smooth key_decay;
  util::Smooth key_gain_db;
  double held = 0.0;
  double decay_coefficient = 0.0;
  std::uint64_t last_gain_db = ~std::uint64_t{0};  // bit pattern; a NaN, so the first frame converts
  double last_gain = 0.0;

 private:
  void design(double rate) noexcept;
};

}  // namespace vorn_dsp::chain::dynamics
