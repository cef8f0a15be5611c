// The block clocks: the shared engine state voices read and that moves every
// frame (bus motors, drawbar glides, bus scopes, the organ's wheel set),
// computed once for all frames of a prepared block and stored per frame, so
// that track jobs read it without touching the engine.
//
// The track block cache makes one Clocks (the only allocation). prepare runs
// on the audio thread before the block's jobs start and moves the engine's
// clocks to the end of the block exactly as the live path would frame by
// frame; while the jobs run, worker threads only read the clocks, so nothing
// is locked. inputs lends a voice views that last only for the block.
// Nothing here allocates after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/voices/src/organ/organ.h"
#include "dsp/blocks/src/scope.h"
#include "dsp/blocks/src/topology.h"

namespace vorn_dsp {
class InstrumentEngine;
}

namespace vorn_dsp::track_render::clocks {

inline constexpr std::size_t history_frames = 128;
// One wheel frame: the 91 sine values, then the 91 leak values.
inline constexpr std::size_t wheel_frame = 2 * organ::wheel_count;

// A bus scope's values over one block, readable back into the 128 frames
// before it.
class ScopeBlock final : public scope::Read {
 public:
  ScopeBlock() = default;
  explicit ScopeBlock(std::size_t capacity) : values(capacity * 2, 0.0f) {}

  // Before the block start: the history at frame mod 128; from the block
  // start on: the block's values. Like the scope itself, a channel other
  // than 0 or 1 reads 0.
  float at(std::size_t channel, std::uint64_t frame) const noexcept override;

  std::vector<float> values;  // two per frame: channel 0, then 1
  std::uint64_t block_start = 0;
  std::array<std::array<float, history_frames>, 2> history{};
};

struct Bus {
  std::vector<float> drawbar_frames;  // nine per frame
  std::vector<float> motor_frames;    // one per frame
  ScopeBlock scope;
  bool scope_active = false;
  bool drawbars_active = false;
  bool motor_active = false;
};

// What a voice reads during one block; borrowed from the clocks.
struct Inputs {
  const scope::Read* scope = nullptr;
  std::optional<std::span<const float>> drawbar_frames;    // nine per frame
  std::optional<std::span<const float>> wave_frames;       // the motor value, one per frame
  std::optional<std::span<const float>> tonewheel_frames;  // 182 per frame
  std::size_t frame_capacity = 0;
};

class Clocks {
 public:
  // Zeroed frames for `capacity` frames per block, every flag false.
  static Clocks create(std::size_t capacity);

  // Fills the clocks for the block of `frames` starting at the engine's
  // clock and moves the engine's wheel set, motor phases, drawbar glides and
  // bus scopes to the end of the block. Frames beyond the capacity, or a
  // resource the block needs that the engine lacks, are broken invariants.
  void prepare(InstrumentEngine& engine, std::size_t frames) noexcept;

  // The inputs of a voice on `bus` routed to `track` (0 to 5; any larger
  // value for none): the track bus's drawbars and motor before the voice's
  // own bus's; the own bus's scope only.
  Inputs inputs(std::size_t bus, std::size_t track) const noexcept;

  std::span<const Bus, topology::buses> buses() const noexcept { return buses_; }
  std::span<const float> wheel_frames() const noexcept { return wheel_frames_; }
  bool wheels_active() const noexcept { return wheels_active_; }
  std::size_t frame_capacity() const noexcept { return capacity_; }

  Clocks(Clocks&&) noexcept = default;
  Clocks& operator=(Clocks&&) noexcept = default;
  Clocks(const Clocks&) = delete;
  Clocks& operator=(const Clocks&) = delete;

 private:
  Clocks() = default;

  void prepare_wheels(InstrumentEngine& engine, std::size_t frames) noexcept;
  void prepare_scope(InstrumentEngine& engine, std::size_t bus, std::size_t frames) noexcept;

  std::array<Bus, topology::buses> buses_{};
  std::vector<float> wheel_frames_;
  bool wheels_active_ = false;
  std::size_t capacity_ = 0;
  // Frames of the block at which the scope being prepared advances.
  std::vector<std::uint8_t> scope_need_;
};

}  // namespace vorn_dsp::track_render::clocks
