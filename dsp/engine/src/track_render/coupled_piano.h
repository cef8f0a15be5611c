// Piano coupling: resonator piano followers and the leaders whose damper
// they follow must render frame by frame in one job; the coupling finds
// those sets for a block and says when there are too many for the jobs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "dsp/blocks/src/topology.h"

namespace vorn_dsp {
class InstrumentEngine;
}

namespace vorn_dsp::coupled_piano {

struct Coupling {
  std::array<bool, topology::slots> coupled{};
  // After read, every slot's entry is its set's root.
  std::array<std::uint8_t, topology::slots> parent{};
  bool heavy = false;

  // The coupling for the block ending at `end_frame`.
  static Coupling read(const InstrumentEngine& engine, std::uint64_t end_frame) noexcept;
};

}  // namespace vorn_dsp::coupled_piano
