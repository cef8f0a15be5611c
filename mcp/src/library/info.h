// The records every instrument and character tool answers with, and the
// failure a refused library check becomes. Keys keep insertion order; the
// answers show them so. Pure functions of their arguments; they never fail.
#pragma once

#include <string_view>

#include "base/src/json.h"
#include "instrument/src/compile/instrument_fwd.h"
#include "mcp/src/error.h"
#include "mcp/src/library/seam.h"

namespace vorn_mcp::library {

inline constexpr std::size_t info_words = 8;
inline constexpr std::uint32_t voice_budget_units = 48;
inline constexpr std::uint32_t chain_budget_units = 160;

// Names, family, words, field parts, macros, variations and cost.
vorn_base::json::Value info(const vorn_instrument::compile::CompiledInstrument& instrument, bool builtin);
// A valid or an invalid record of one character document.
vorn_base::json::Value character_info(std::string_view text, std::string_view origin);
// The first issue as the failure, every issue under details.issues.
error::ToolError refusal(const Rejection& rejection);

}  // namespace vorn_mcp::library
