/*
 * Compares a track's wanted macros with the last ones applied and hands on only the resulting
 * chain updates.
 */
#include "sound-core/src/plan_chain.h"

#include "instrument/src/compile/instrument.h"

namespace vorn_sound_core::plan_chain {

std::size_t PlanChain::sync(const vorn_instrument::compile::CompiledInstrument& instrument,
                            std::uint64_t plan_generation, const vorn_instrument::compile::ControlValues& wanted,
                            std::vector<Batch>& batches, const vorn_base::ProcessSpec& process) {
  if (!instrument.chain) return 0;
  if (!controls || generation != plan_generation) {
    controls.emplace(*instrument.chain, process);
    generation = plan_generation;
    // New controls count as standing at the instrument's defaults, so a rebuild sends nothing by
    // itself unless the wanted macros differ from those.
    macros = instrument.default_controls().macros;
  }
  if (wanted.macros == macros) return 0;
  macros = wanted.macros;
  controls->set_macros(*instrument.chain, macros);
  const std::size_t before = batches.size();
  controls->take_updates([&](const Batch& batch) { batches.push_back(batch); });
  // Batches the caller already had are not counted.
  return batches.size() - before;
}

}  // namespace vorn_sound_core::plan_chain
