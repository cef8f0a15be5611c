/*
 * Gathers what the settings page shows about the agent clients and turns it into JSON. `status`
 * does the reading and asks each client's own code for its link, while the `json` overloads only
 * convert, the one for `Assistant` calling the others for its parts. `change` sends a connect or
 * disconnect to the client it is meant for. An absent optional is written as null, so the page
 * finds the same keys in every record.
 */
#include "desktop/src/assistant/status.h"

#include <array>
#include <utility>

#include "base/src/unicode.h"
#include "desktop/src/assistant/claude_code.h"
#include "desktop/src/assistant/codex/codex.h"

namespace vorn_desktop::assistant {
namespace fs = std::filesystem;
namespace json_api = vorn_base::json;
using vorn_base::json::Value;

namespace {

// Null rather than a left-out key, so "absent" is stated explicitly to the page.
Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }

// A path may hold bytes that are not UTF-8, which JSON text cannot carry. The result is for
// showing and copying, not for opening files.
std::string display(const fs::path& path) { return vorn_base::unicode::lossy_text(path.string()); }

// Keys are compared with a name already trimmed and lowered, so a key with a capital letter would
// never match. The array size must follow the rows: spare entries would be empty pairs that match
// an empty name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> shown_names{{
    {"zed", "Zed"},
    {"goose", "Goose"},
    {"cline", "Cline"},
    {"codex", "Codex"},
    {"codex-tui", "Codex"},
    {"codex_cli_rs", "Codex"},
    {"codex-mcp-client", "Codex"},
    {"claude", "the Claude app"},
    {"claude-ai", "the Claude app"},
    {"claude desktop", "the Claude app"},
    {"claude-code", "Claude Code"},
    {"cursor", "Cursor"},
    {"cursor-vscode", "Cursor"},
    {"vscode", "VS Code"},
    {"visual studio code", "VS Code"},
    {"visual studio code - insiders", "VS Code"},
    {"windsurf", "Windsurf"},
    {"windsurf-client", "Windsurf"},
    {"gemini-cli", "Gemini CLI"},
    {"gemini-cli-mcp-client", "Gemini CLI"},
}};

}  // namespace

Value json(const AppState& state) {
  Value v = Value::object();
  v["state"] = std::string(text_of(state.state));
  return v;
}

Value json(const CodeState& state) {
  Value v = Value::object();
  v["state"] = std::string(text_of(state.state));
  v["found"] = state.found;
  v["add"] = text_or_null(state.add);
  v["remove"] = state.remove;
  return v;
}

Value json(const Used& used) {
  Value v = Value::object();
  v["client"] = used.client;
  v["at"] = used.at;
  v["skill"] = text_or_null(used.skill);
  v["skillAt"] = used.skill_at ? Value(*used.skill_at) : Value(nullptr);
  return v;
}

Value json(const Assistant& a) {
  Value v = Value::object();
  v["server"] = text_or_null(a.server);
  v["lastUsed"] = a.last_used ? json(*a.last_used) : Value(nullptr);
  v["codex"] = json(a.codex);
  v["claudeCode"] = json(a.claude_code);
  v["claudeApp"] = json(a.claude_app);
  v["snippet"] = text_or_null(a.snippet);
  return v;
}

// " Codex-TUI " is trimmed and lowered to "codex-tui" and gives "Codex". A name without a row,
// such as " MyAgent ", comes back trimmed with its capitals kept: "MyAgent".
std::string display_name(std::string_view client) {
  const std::string_view trimmed = vorn_base::unicode::trim(client);
  std::string lower(trimmed);
  for (char& c : lower) {
    // Only ASCII letters change, so the bytes of multi-byte characters stay whole and the locale
    // plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [written, shown] : shown_names) {
    if (written == lower) return std::string(shown);
  }
  return std::string(trimmed);
}

// The client's name and its time are required, and without either there is no record. A bad or
// incomplete skill costs only the skill.
std::optional<Used> used_of(std::string_view text) {
  auto parsed = json_api::parse(text);
  if (!parsed) return std::nullopt;
  const auto client = json_api::find_str(*parsed, "client");
  if (!client || vorn_base::unicode::trim(*client).empty()) return std::nullopt;
  const Value* at_value = json_api::find(*parsed, "at");
  // The integer check comes first, so a fraction or a quoted number does not pass as a time.
  const auto at = at_value != nullptr && json_api::is_integer(*at_value) ? json_api::as_u64(*at_value) : std::nullopt;
  if (!at) return std::nullopt;
  Used used;
  used.client = display_name(*client);
  used.at = *at;
  if (const Value* skill = json_api::find_object(*parsed, "skill")) {
    std::optional<std::string> label;
    if (const auto title = json_api::find_str(*skill, "title")) {
      const auto t = vorn_base::unicode::trim(*title);
      if (!t.empty()) label = std::string(t);
    } else if (const auto name = json_api::find_str(*skill, "name")) {
      const auto n = vorn_base::unicode::trim(*name);
      if (!n.empty()) label = std::string(n);
    }
    const Value* skill_at = json_api::find(*skill, "at");
    const auto when =
        skill_at != nullptr && json_api::is_integer(*skill_at) ? json_api::as_u64(*skill_at) : std::nullopt;
    // Both or neither: a reader that finds `skill` set can rely on `skill_at`.
    if (label && when) {
      used.skill = std::move(label);
      used.skill_at = when;
    }
  }
  return used;
}

std::optional<Used> last_used(const fs::path& data) {
  auto bytes = read_bytes(data / "assistant-used.json");
  // A failed read, a missing file and bytes that are not UTF-8 all end as "no last use"; the page
  // gets no error for them.
  if (!bytes || !*bytes || !vorn_base::unicode::is_valid_utf8(**bytes)) return std::nullopt;
  return used_of(**bytes);
}

vorn_base::Result<void> change(Which which, bool connect, const Places& places, const std::optional<fs::path>& server) {
  switch (which) {
    case Which::codex:
      if (!connect) return codex::change(places.codex, std::nullopt);
      // An empty server means "disconnect" to `codex::change`, so connecting without one must stop
      // here or it would remove the registration instead.
      if (!server) return std::unexpected(std::string("This copy of VORN has no bundled MCP server."));
      return codex::change(places.codex, server);
    case Which::claudeCode:
      return connect ? code_connect(places, server) : code_disconnect(places);
    case Which::claudeApp:
      return connect ? app_connect(places, server) : app_disconnect(places);
  }
  return {};
}

Assistant status(const Places& places, const std::optional<fs::path>& server, bool found) {
  Assistant a;
  if (server) a.server = display(*server);
  a.last_used = last_used(places.data);
  a.codex.state = codex::status(places.codex, server);
  a.claude_code.state = code_link(places.claude_json, server);
  a.claude_code.found = found;
  if (server) a.claude_code.add = add_line(*server);
  a.claude_code.remove = std::string(remove_line);
  a.claude_app.state = app_state(places, server);
  // For a server at /opt/vorn-mcp this builds {"mcpServers":{"vorn":{"command":"/opt/vorn-mcp"}}}.
  // Without a server, `server`, `add` and `snippet` stay empty, while the remove line is still
  // given.
  if (server) {
    Value snippet = Value::object();
    Value entry = Value::object();
    entry["command"] = display(*server);
    Value servers = Value::object();
    servers["vorn"] = std::move(entry);
    snippet["mcpServers"] = std::move(servers);
    a.snippet = json_api::dump(snippet);
  }
  return a;
}

}  // namespace vorn_desktop::assistant
