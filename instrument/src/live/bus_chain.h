// The compiled bus chain a plan prepares, read from the compiled instrument.
#pragma once

#include "instrument/src/chain/builder.h"
#include "instrument/src/compile/instrument.h"

namespace vorn_instrument::live {

// Null when the instrument has no bus chain.
inline const chain::CompiledChain* compiled_bus_chain(const compile::CompiledInstrument&) noexcept { return nullptr; }

}  // namespace vorn_instrument::live
