// analyze_drum_reference: a local recording transcribed into a one- to
// four-bar drum pattern by the worker. It reads no song state and writes
// nothing; the agent applies the pattern with the song drum tools.
#pragma once

#include <filesystem>
#include <vector>

#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::reference_drums {

std::vector<Tool> tools();
Value schema();
Result analyze(const Ctx& ctx, const Value& arguments);

// The job the handler sends for these arguments.
Value job(const Ctx& ctx, const Value& arguments, const std::filesystem::path& path);

}  // namespace vorn_mcp::tools::reference_drums
