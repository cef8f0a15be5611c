// The live song drum tools, and the one forwarder every live song tool goes
// through: the tool server keeps no song; each call is one request to the
// running app over the agent session socket, answered by the app with its
// result or its own refusal text. Handlers read nothing of the context.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::drums {

std::vector<Tool> tools();

// The app's `result` for the request, or a tool error carrying only the
// exchange's sentence (or the app's own text).
std::expected<Value, error::ToolError> call(std::string_view tool, const Value& arguments);

// `session`, `song_id` and `revision`: what a guarded write carries back
// from the last live read, for the app to compare with its open song.
Value guard_properties();

Value step_edit_schema();

Result get_song_drums(const Ctx& ctx, const Value& arguments);
Result put_song_drums(const Ctx& ctx, const Value& arguments);
Result edit_song_drum_steps(const Ctx& ctx, const Value& arguments);

inline constexpr std::string_view no_support_folder = "no home folder: the app's support folder is unknown";

}  // namespace vorn_mcp::tools::drums
