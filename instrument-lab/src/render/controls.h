// The phrase's controls turned into what a custom instrument plays with: its
// control values (variation, then macros) and the live controls of its
// attitude and environment chain (macros, axes, parameters). Host-thread
// code; errors are the user-facing sentence naming the phrase member.
#pragma once

#include <expected>
#include <string>

#include "base/src/process_spec.h"
#include "instrument-lab/src/phrase.h"
#include "instrument/src/chain/controls.h"
#include "instrument/src/compile/control_values.h"
#include "instrument/src/compile/instrument_fwd.h"

namespace vorn_instrument_lab::render {

using vorn_instrument::compile::CompiledInstrument;
using vorn_instrument::compile::ControlValues;

// A control error as its variant reads: UnknownMacro("x"), NonFinite.
std::string debug_text(const vorn_instrument::compile::ControlError& error);

std::expected<ControlValues, std::string> control_values(const CompiledInstrument& instrument,
                                                         const phrase::Phrase& phrase);

std::expected<vorn_instrument::chain::ChainControls, std::string> chain_controls(
    const CompiledInstrument& instrument, const vorn_instrument::chain::CompiledChain& chain,
    const ControlValues& values, const phrase::Phrase& phrase, const vorn_base::ProcessSpec& process);

// Slot i takes the instrument's macro i (its value in `values`, else its
// default); slots past the instrument's macros keep theirs.
void set_macros(const CompiledInstrument& instrument, const vorn_instrument::chain::CompiledChain& chain,
                vorn_instrument::chain::ChainControls& controls, const ControlValues& values);

}  // namespace vorn_instrument_lab::render
