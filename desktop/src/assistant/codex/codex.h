// Codex's registration of our tool server: the table "vorn" inside
// "mcp_servers" of "config.toml" in Codex's settings folder. The file is the
// person's and Codex's, so it is edited in place: only the entry's own bytes
// change. A write never leaves half a file, and one that would overwrite a
// change made meanwhile by another program is refused.
//
// Blocking file work for the settings request's workers. Changes made by this
// process are serialized; judging and status take no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/src/result.h"
#include "desktop/src/assistant/codex/toml.h"
#include "desktop/src/assistant/links.h"

namespace vorn_desktop::assistant::codex {

struct Parsed {
  std::optional<std::string> old;  // the text as read; none when there was no file
  toml::Document document;
};

vorn_base::Result<Parsed> read(const std::filesystem::path& file);
Link link(const toml::Document& document, const std::optional<std::filesystem::path>& server);
Link status(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& server);
// Registers `server`, or removes the entry when none.
vorn_base::Result<void> change(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& server);

// The text with the entry pointing at `server` (none: nothing to write), or
// with the entry removed; the message when the document cannot take it. The
// document must judge "none" or "older" for a connect.
vorn_base::Result<std::optional<std::string>> connected_text(const toml::Document& document, std::string_view server);
std::optional<std::string> disconnected_text(const toml::Document& document);

}  // namespace vorn_desktop::assistant::codex
