// Piano coupling: resonator piano followers and the leaders whose damper
// they follow must render frame by frame in one job; the coupling finds
// those sets for a block and says when there are too many for the jobs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorn_dsp {
class InstrumentEngine;
}

namespace vorn_dsp::coupled_piano {

inline constexpr std::size_t slot_count = 96;

struct Coupling {
  std::array<bool, slot_count> coupled{};
  // After read, every slot's entry is its set's root.
  std::array<std::uint8_t, slot_count> parent{};
  bool heavy = false;

  // The coupling for the block ending at `end_frame`.
  static Coupling read(const InstrumentEngine& engine, std::uint64_t end_frame) noexcept;
};

}  // namespace vorn_dsp::coupled_piano
