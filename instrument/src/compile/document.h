// The one entry from a `vorn.instrument/1` definition to a playable
// CompiledInstrument. It reads the document's sections in a fixed order
// (format, keys, metadata, controls, instrument scope, voice, bus, bus chain,
// cost), stops at the first error and returns it unchanged, then verifies the
// release mapping and probes the result. Nothing of a failed compile
// survives. Compiles may run on any thread at once; they allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/error.h"

namespace vorn_instrument::compile {

inline constexpr std::string_view instrument_format = "vorn.instrument/1";
// The per-voice budget every caller compiles against, in whole cost units.
inline constexpr std::uint32_t voice_budget = 48;
inline constexpr std::size_t max_macros = 8;
inline constexpr std::size_t max_values = 16;
inline constexpr std::size_t max_variations = 16;

// A voice's cost in whole units: its hundredths rounded up.
constexpr std::uint32_t cost_units(std::uint32_t hundredths) noexcept {
  return hundredths / 100 + (hundredths % 100 != 0 ? 1 : 0);
}

// A definition's text; a syntax error fails at "$" with "not valid JSON: ...".
error::Result<CompiledInstrument> compile(std::string_view text);
// An already parsed document, against the usual budget.
error::Result<CompiledInstrument> compile_value(const vorn_base::json::Value& document);
error::Result<CompiledInstrument> compile_with_budget(const vorn_base::json::Value& document, std::uint32_t budget);

}  // namespace vorn_instrument::compile
