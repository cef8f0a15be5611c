// sequence_song_copy: the open song, composed into a new arrangement by
// `compose`, packed as a .vornsong in a staged folder, opened again and
// verified, then published under the first free numbered name. The open
// song and the app's state never change.
#pragma once

#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::sequence {

inline constexpr const char* cancelled_text = "Cancelled.";
inline constexpr const char* app_text = "vorn-mcp 0.1.0";

Tool row();
Value schema();
Result export_copy(const Ctx& ctx, const Value& arguments);

}  // namespace vorn_mcp::tools::sequence
