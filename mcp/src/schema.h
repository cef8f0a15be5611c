// The subset of JSON Schema the tools' argument schemas use; the first broken
// rule is reported, never more.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"

namespace vorn_mcp::schema {

struct Issue {
  std::string path;
  std::string message;
};

std::optional<Issue> at(const vorn_base::json::Value& schema, const vorn_base::json::Value& value,
                        std::string_view path);

// "null", "boolean", "integer", "number", "string", "array" or "object".
std::string_view type_name(const vorn_base::json::Value& value);

}  // namespace vorn_mcp::schema
