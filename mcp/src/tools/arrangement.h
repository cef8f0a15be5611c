// The live arrangement tools: read the open song's tracks, regions, notes and
// volume lanes, and apply one timeline or volume edit, through the same
// forwarder as the drum tools. The app applies, saves and undoes the edit.
#pragma once

#include <string_view>
#include <vector>

#include "mcp/src/tools/tool.h"

namespace vorn_mcp::tools::arrangement {

std::vector<Tool> tools();

// A zero-based track index of the six a song holds.
Value track();
// The five volume actions on a strip (track0 … track5, drums, master); the
// song copy's request takes them too.
Value automation_actions();
Value edit_schema();

// Forwards the request and words the app's answer.
Result request(std::string_view tool, const Value& arguments);

}  // namespace vorn_mcp::tools::arrangement
