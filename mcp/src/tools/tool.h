// A row of the tool table, the context a handler borrows, and what it gives.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "mcp/src/config.h"
#include "mcp/src/error.h"
#include "mcp/src/library/library.h"
#include "mcp/src/scratch.h"

namespace vorn_mcp::tools {

using vorn_base::json::Value;

struct Ctx {
  const config::Config& config;
  const library::Library& library;
  const scratch::Scratch& scratch;
  std::string_view protocol;
  std::shared_ptr<std::atomic<bool>> cancel;
  std::function<void(std::string_view)> progress;
};

struct Output {
  std::string text;
  std::optional<std::filesystem::path> audio;  // a WAV attached as audio content
  Value structured;
};

using Result = error::Result<Output>;
using Handler = Result (*)(const Ctx&, const Value& arguments);
using SchemaFn = Value (*)();

struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  SchemaFn schema = nullptr;
  Handler handler = nullptr;
  bool read_only = false;
  bool destructive = false;
  bool idempotent = false;
  bool progress = false;

  // The tools/list entry.
  Value describe() const;
};

// The rows this server serves, in table order: every tool it has.
inline constexpr std::size_t table_size = 33;
std::vector<Tool> all();

}  // namespace vorn_mcp::tools
