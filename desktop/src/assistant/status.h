// The settings page's assistant section: connecting or disconnecting our tool
// server in one agent client, and the status record the page shows (each
// client's registration, the lines and snippet to copy, and which client last
// used the tool server, read from the usage file "assistant-used.json" that
// vorn-mcp writes into the data folder).
//
// Blocking: for the settings request's workers. Nothing lasts between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop/src/assistant/links.h"

namespace vorn_desktop::assistant {

struct AppState {
  Link state = Link::none;
};

struct CodeState {
  Link state = Link::none;
  bool found = false;
  std::optional<std::string> add;
  std::string remove;
};

struct Used {
  std::string client;  // as shown
  std::uint64_t at = 0;
  std::optional<std::string> skill;
  std::optional<std::uint64_t> skill_at;
};

struct Assistant {
  std::optional<std::string> server;
  std::optional<Used> last_used;
  AppState codex;
  CodeState claude_code;
  AppState claude_app;
  std::optional<std::string> snippet;
};

vorn_base::json::Value json(const AppState& state);
vorn_base::json::Value json(const CodeState& state);
vorn_base::json::Value json(const Used& used);
vorn_base::json::Value json(const Assistant& assistant);

vorn_base::Result<void> change(Which which, bool connect, const Places& places,
                               const std::optional<std::filesystem::path>& server);
Assistant status(const Places& places, const std::optional<std::filesystem::path>& server, bool found);

// The usage file's last use; none when the file gives none.
std::optional<Used> used_of(std::string_view text);
std::optional<Used> last_used(const std::filesystem::path& data);
// A client's written name as the page shows it.
std::string display_name(std::string_view client);

}  // namespace vorn_desktop::assistant
