// The per-block shared inputs of the voices: the organ's tonewheel frames and,
// per bus, the drawbar registration, the shared modulation wave and the
// modulation scope around the block.
//
// The renderer makes one Clocks per track block cache (the only allocation)
// and fills it with prepare on the render thread before each block's jobs
// start; while the voices render, worker threads only read it, so nothing is
// locked. inputs hands a voice borrowed views that must not outlive the block.
// Nothing here allocates after construction.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dsp/src/organ.h"
#include "dsp/src/scope.h"
#include "dsp/src/waveform.h"

namespace vorn_dsp::track_render::clocks {

inline constexpr std::size_t bus_count = 27;
inline constexpr std::size_t first_track_bus = 21;  // buses 21 … 26 belong to the six tracks
inline constexpr std::size_t track_count = 6;
inline constexpr std::size_t drawbar_count = 9;
inline constexpr std::size_t history_frames = 128;
// One tonewheel frame: the 91 wheel values, then the 91 leakage sums.
inline constexpr std::size_t tonewheel_frame = 2 * organ::wheel_count;
inline constexpr double drawbar_glide_seconds = 0.01;

// A bus's modulation scope around the current block, readable one block
// boundary back.
class ScopeBlock final : public scope::Read {
 public:
  ScopeBlock() = default;
  explicit ScopeBlock(std::size_t capacity) : block_frames(capacity * 2, 0.0f) {}

  // Before the block start: the history at frame mod 128; else the block
  // frame. A channel other than 0 or 1 or a frame past the block is a broken
  // invariant of the render thread.
  float at(std::size_t channel, std::uint64_t frame) const noexcept override;

  std::vector<float> block_frames;  // interleaved stereo, capacity frames
  std::size_t frames = 0;           // frames of this block
  std::uint64_t block_start = 0;
  std::array<std::array<float, history_frames>, 2> history{};
};

struct Bus {
  std::vector<float> drawbar_frames;  // capacity × 9
  std::vector<float> wave_frames;     // capacity
  ScopeBlock scope;
  bool scope_present = false;
  bool drawbars_present = false;
  bool wave_present = false;
};

// What a voice reads during one block; borrowed from the clocks.
struct Inputs {
  const scope::Read* scope = nullptr;
  std::optional<std::span<const float>> drawbar_frames;    // nine per frame
  std::optional<std::span<const float>> wave_frames;       // one per frame
  std::optional<std::span<const float>> tonewheel_frames;  // 182 per frame
  std::size_t frame_capacity = 0;
};

// The engine's per-bus clock state that prepare advances from block to block.
struct BusState {
  bool drawbars_on = false;
  std::array<float, drawbar_count> drawbar_level{};    // glided, carried across blocks
  std::array<float, drawbar_count> drawbar_setting{};  // where the levels glide to
  bool wave_on = false;
  double wave_phase = 0.0;  // [0, 1)
  double wave_rate = 0.0;   // Hz
  float wave_depth = 0.0f;
  scope::Scope* scope = nullptr;  // stepped once per frame of the block; null: no scope
};

// One block to prepare.
struct Block {
  std::uint64_t start = 0;  // engine frame of the block's first frame
  std::size_t frames = 0;   // at most the capacity
  double rate = 48000.0;
  organ::Wheels* wheels = nullptr;             // null: the engine has no organ
  const waveform::WaveTable* sine = nullptr;   // needed when a bus has a scope
  std::span<BusState, bus_count> buses;
};

class Clocks {
 public:
  // Zero-filled frames for `capacity` frames per block, every flag false.
  static Clocks create(std::size_t capacity);

  // Fills the block: per frame the wheels advance once and their values and
  // leakage sums are copied; per bus the drawbar levels glide towards their
  // settings, the wave advances, and the scope is stepped, with the 128
  // frames before the block kept as history. Every flag is rewritten.
  void prepare(const Block& block) noexcept;

  // The inputs of a voice on bus `bus` routed to track `track` (0 … 5; any
  // larger value for none): the track bus's drawbars and wave before the
  // voice's own bus's, the own bus's scope only.
  Inputs inputs(std::size_t bus, std::size_t track) const noexcept;

  std::span<const Bus, bus_count> buses() const noexcept { return buses_; }
  std::span<const float> tonewheel_frames() const noexcept { return tonewheel_frames_; }
  bool tonewheel_frames_valid() const noexcept { return tonewheel_valid_; }
  std::size_t frame_capacity() const noexcept { return capacity_; }

  Clocks(Clocks&&) noexcept = default;
  Clocks& operator=(Clocks&&) noexcept = default;
  Clocks(const Clocks&) = delete;
  Clocks& operator=(const Clocks&) = delete;

 private:
  Clocks() = default;

  std::array<Bus, bus_count> buses_{};
  std::vector<float> tonewheel_frames_;
  std::size_t capacity_ = 0;
  bool tonewheel_valid_ = false;
};

}  // namespace vorn_dsp::track_render::clocks
