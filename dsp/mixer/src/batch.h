// The mixer's small records that cross into it as commands: a chain's
// parameter batch, a rack's place and the number of volume lanes. Kept apart
// from the mixer itself so that whatever only sends to it (the renderer's
// commands, the chain controls) compiles none of its DSP.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn_dsp::mixer {

inline constexpr std::size_t batch_capacity = 12;
inline constexpr std::size_t lane_count = 8;

struct RackPlace {
  enum class Kind : std::uint8_t { Track, Fader, Master };
  Kind kind = Kind::Master;
  std::uint32_t track = 0;
  static constexpr RackPlace on_track(std::uint32_t n) noexcept { return {Kind::Track, n}; }
  static constexpr RackPlace fader() noexcept { return {Kind::Fader, 0}; }
  static constexpr RackPlace master() noexcept { return {Kind::Master, 0}; }
};

// Chain parameter values in one precision, float: the controls narrow their
// doubles to float when they fill a batch, and every render is pinned to that.
struct Batch {
  struct Entry {
    std::uint32_t parameter = 0;  // the chain's parameter index
    float value = 0.0f;
  };
  std::array<Entry, batch_capacity> entries{};
  std::uint8_t count = 0;
};

}  // namespace vorn_dsp::mixer
