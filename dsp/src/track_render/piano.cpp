/*
 * Builds a Coupling in which each slot is its own parent, whatever the engine holds.
 */
#include "dsp/src/track_render/piano.h"

#include "dsp/src/engine.h"

namespace vorn_dsp::coupled_piano {

Coupling Coupling::read(const InstrumentEngine&, std::uint64_t) noexcept {
  Coupling c;
  for (std::size_t i = 0; i < slot_count; ++i) c.parent[i] = static_cast<std::uint8_t>(i);
  return c;
}

}  // namespace vorn_dsp::coupled_piano
