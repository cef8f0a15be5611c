// The one error a tool handler gives: a sentence and, when it has a place,
// where it lies and in which document. A plain value, moved through the
// handler's result and rendered once by the executor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/src/json.h"
#include "base/src/result.h"
#include "instrument/src/error.h"

namespace vorn_mcp::error {

struct ToolError {
  std::string message;
  std::optional<std::string> path;
  std::optional<std::string> in;
  std::optional<vorn_base::json::Value> details;

  static ToolError make(std::string message) { return ToolError{std::move(message), {}, {}, {}}; }
  static ToolError at(std::string in, std::string path, std::string message) {
    return ToolError{std::move(message), std::move(path), std::move(in), {}};
  }
  static ToolError arg(std::string_view name, std::string message) {
    return at("arguments", "$." + std::string(name), std::move(message));
  }
  // A path argument holding a NUL: the system would read only the part
  // before it and name another file than the one given.
  static ToolError nul_in_path(std::string_view name) {
    return arg(name, "holds a NUL character, which no file path can hold");
  }
  // The definition error's message and path, in `in`, with {"kind": "<its kind>"}.
  static ToolError definition(std::string in, const vorn_instrument::error::DefinitionError& error);
  // A file system error: its own text and nothing else.
  static ToolError io(const std::error_code& error) { return make(error.message()); }

  // Replaces any earlier details.
  ToolError with(vorn_base::json::Value value) && {
    details = std::move(value);
    return std::move(*this);
  }
  // {"message", "path"?, "in"?, "details"?}
  vorn_base::json::Value body() const;
  // {"error": body()}
  vorn_base::json::Value to_json() const;
};

template <typename T = void>
using Result = vorn_base::Result<T, ToolError>;

}  // namespace vorn_mcp::error
