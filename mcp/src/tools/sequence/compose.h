// The song copy's composition: the app's copy of the open song and the
// agent's arrangement request become the new song document. Pure: it reads
// no file and sends nothing; a refusal names the argument it concerns.
#pragma once

#include <cstddef>
#include <expected>

#include "base/src/json.h"
#include "mcp/src/error.h"

namespace vorn_mcp::tools::sequence {

// A copy holds at most this many notes in all its parts.
inline constexpr std::size_t max_notes = 65536;

// `reply` is the app's answer to master_song_export (`document`, `song_mix`,
// `tempo`); `arguments` the checked request (`parts`, `bars`, `track_names`,
// `clear_solos`, `levels_db`, `drums_db`, `chain`, `patterns`, `automation`).
std::expected<vorn_base::json::Value, error::ToolError> compose(const vorn_base::json::Value& reply,
                                                                 const vorn_base::json::Value& arguments);

}  // namespace vorn_mcp::tools::sequence
