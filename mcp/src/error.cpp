/*
 * Builds a tool error from an instrument definition error, and renders tool errors as JSON, with
 * to_json wrapping what body produces.
 */
#include "mcp/src/error.h"

namespace vorn_mcp::error {

ToolError ToolError::definition(std::string in, const vorn_instrument::error::DefinitionError& error) {
  vorn_base::json::Value details = vorn_base::json::Value::object();
  details["kind"] = std::string(vorn_instrument::error::kind_name(error.kind));
  return at(std::move(in), error.path, error.message).with(std::move(details));
}

vorn_base::json::Value ToolError::body() const {
  vorn_base::json::Value body = vorn_base::json::Value::object();
  body["message"] = message;
  // An unset part leaves its key out rather than writing null, while message is written even when
  // empty.
  if (path) body["path"] = *path;
  if (in) body["in"] = *in;
  if (details) body["details"] = *details;
  return body;
}

vorn_base::json::Value ToolError::to_json() const {
  vorn_base::json::Value record = vorn_base::json::Value::object();
  record["error"] = body();
  return record;
}

}  // namespace vorn_mcp::error
