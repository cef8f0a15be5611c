#include "dsp/engine/src/track_render/coupled_piano.h"

#include "dsp/engine/src/engine.h"

namespace vorn_dsp::coupled_piano {
namespace {

// More than this many busy voices and links together could raise more damper
// events in one frame than a job's event list holds.
constexpr std::size_t heavy_threshold = 17;

std::uint8_t root_of(const std::array<std::uint8_t, topology::slots>& parent, std::uint8_t i) noexcept {
  while (parent[i] != i) i = parent[i];
  return i;
}

}  // namespace

Coupling Coupling::read(const InstrumentEngine& engine, std::uint64_t end_frame) noexcept {
  Coupling c;
  for (std::size_t i = 0; i < topology::slots; ++i) c.parent[i] = static_cast<std::uint8_t>(i);
  if (!engine.resonator_) return c;

  // Only voices that have not ended can raise, take or fold a damper event:
  // an ended voice hands on nothing, so it couples to no one.
  const auto& slots = engine.slots_;
  std::array<std::uint8_t, topology::slots> live{};
  std::size_t count = 0;
  for (std::size_t i = 0; i < topology::slots; ++i) {
    const auto& slot = slots[i];
    if (slot.occupied && slot.voice.resonator && !slot.voice.ended()) live[count++] = static_cast<std::uint8_t>(i);
  }

  std::size_t busy = 0;
  std::size_t links = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = live[k];
    const ModalVoice& v = slots[i].voice;
    const ResonatorPart& part = *v.resonator;

    // The voices that can raise a damper event within the block.
    const bool leader_damper_due =
        !part.landed && part.damper_owner == 0 && !engine.sustain_ && part.damper_frame < end_frame;
    if (part.kind == 1 || part.pending || (!part.absorbed && v.modes[0].end_frame < end_frame) || leader_damper_due) {
      ++busy;
    }

    if (part.damper_owner == 0) continue;
    // Voices that have not ended carry distinct ids.
    std::size_t m = 0;
    while (m < count && slots[live[m]].id != part.damper_owner) ++m;
    if (m == count || live[m] == i) continue;
    const std::size_t j = live[m];
    c.parent[root_of(c.parent, static_cast<std::uint8_t>(i))] = root_of(c.parent, static_cast<std::uint8_t>(j));
    c.coupled[i] = true;
    c.coupled[j] = true;
    ++links;
  }

  c.heavy = links > 0 && busy > 0 && busy + links >= heavy_threshold;
  for (std::size_t i = 0; i < topology::slots; ++i) c.parent[i] = root_of(c.parent, static_cast<std::uint8_t>(i));
  return c;
}

}  // namespace vorn_dsp::coupled_piano
