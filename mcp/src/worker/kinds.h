// The job kinds the child runs, one function each; the dispatcher has
// checked the kind. Failures are the texts of the job's answer.
#pragma once

#include <expected>
#include <string>

#include "base/src/json.h"

namespace vorn_mcp::worker {

std::expected<vorn_base::json::Value, std::string> render(const vorn_base::json::Value& job);

}  // namespace vorn_mcp::worker
