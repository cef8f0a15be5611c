// The live controls of the chain inside one track's installed voice plan,
// kept in step with the track's macro values: rebuilt when the plan's
// generation changes, otherwise sending only the chain parameters whose
// values changed. Control thread only; a sync that changes nothing does no
// work, and building the controls allocates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/src/process_spec.h"
#include "instrument/src/chain/controls.h"
#include "instrument/src/compile/control_values.h"
#include "instrument/src/compile/instrument_fwd.h"

namespace vorn_sound_core::plan_chain {

using vorn_dsp::mixer::Batch;

struct PlanChain {
  std::optional<vorn_instrument::chain::ChainControls> controls;
  std::uint64_t generation = 0;
  vorn_instrument::chain::Macros macros{};

  // Appends the changed parameters to `batches`, at most 12 to a batch, and
  // gives the number of batches appended.
  std::size_t sync(const vorn_instrument::compile::CompiledInstrument& instrument, std::uint64_t plan_generation,
                   const vorn_instrument::compile::ControlValues& wanted, std::vector<Batch>& batches,
                   const vorn_base::ProcessSpec& process);
};

}  // namespace vorn_sound_core::plan_chain
