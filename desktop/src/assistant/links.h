// What the three agent clients share: which client, what its registration of
// our tool server looks like, where its settings live, and reading and judging
// a JSON settings file (the Claude app's and Claude Code's).
//
// Everything here runs on a blocking worker of the settings request and keeps
// no state: every call reads the client's settings again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/src/bounded_read.h"
#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_desktop::assistant {

using Value = vorn_base::json::Value;

// Every client knows our server under this name.
inline constexpr std::string_view server_name = "vorn";

enum class Which { codex, claudeCode, claudeApp };
std::string_view text_of(Which which);
std::optional<Which> which_of(std::string_view text);

enum class Link { none, connected, older, missing, occupied, unreadable };
std::string_view text_of(Link link);

struct Places {
  std::filesystem::path home;
  std::filesystem::path data;         // holds "assistant-used.json"
  std::filesystem::path codex;        // Codex's settings folder
  std::filesystem::path claude_json;  // Claude Code's user settings file
  std::filesystem::path claude_app;   // the Claude app's settings folder

  // Each optional folder is absent when its variable is unset or empty.
  // The Claude app keeps its settings under XDG_CONFIG_HOME when that is
  // absolute, else under home/.config.
  static Places make(const std::filesystem::path& home, const std::filesystem::path& data,
                     std::optional<std::filesystem::path> claude_config, std::optional<std::filesystem::path> codex_home,
                     std::optional<std::filesystem::path> xdg_config_home);
};

// The most a settings file may hold: Claude Code keeps every project's
// history in its file, which grows large but never near this.
inline constexpr std::uint64_t settings_file_cap = std::uint64_t{256} << 20;

// A whole file's bytes, read through its links, without ever waiting on a
// FIFO or a device and never more than `settings_file_cap`; none when it
// does not exist.
vorn_base::Result<std::optional<std::string>, vorn_base::ReadFailure> read_bytes(const std::filesystem::path& path);
// A read failure's detail for the page: the system's text, "not a regular
// file" or "larger than N bytes".
std::string read_failure_text(const vorn_base::ReadFailure& failure);

// Where an edit of the file at `config` writes: the file its links lead to,
// even when that file is not there yet (a dotfile manager's link made before
// its target); `config` itself when it is no link.
std::filesystem::path edited_path(const std::filesystem::path& config);

struct Missing {};
// A JSON settings file: missing, an object (members in file order), or the
// message for the page.
using Read = std::variant<Missing, Value, std::string>;
Read read_object(const std::filesystem::path& path);
// The same for bytes already read; messages name `path`.
Read parse_object(std::string_view bytes, const std::filesystem::path& path);

// The registration in a JSON settings object: none, connected, older or
// unreadable.
Link link_of(const Value& settings, const std::optional<std::filesystem::path>& server);

// The Claude app's settings file inside its folder.
std::filesystem::path app_config(const Places& places);
Link app_state(const Places& places, const std::optional<std::filesystem::path>& server);

// What a change to a settings object did.
enum class Changed { changed, unchanged };
using Change = std::function<vorn_base::Result<Changed>(Value& settings)>;

struct EditOptions {
  bool create = true;  // a missing file counts as an empty object; else "{config} is not there."
};
// Reads `config`, applies `change` and writes the file back when it changed
// something: a backup of the first original ("{name}.bak", made once), then an
// atomic replace that is refused when the file changed meanwhile. Edits of one
// process are serialized.
vorn_base::Result<void> edit(const std::filesystem::path& config, const Change& change, EditOptions options = {});

vorn_base::Result<void> app_connect(const Places& places, const std::optional<std::filesystem::path>& server);
vorn_base::Result<void> app_disconnect(const Places& places);

// A test's seam: runs between the read and the write's re-read, so a test
// can rewrite the file at the worst moment. Null by default.
using BeforeReplace = void (*)(const std::filesystem::path& real);
void set_before_replace(BeforeReplace hook) noexcept;
BeforeReplace before_replace_hook() noexcept;

}  // namespace vorn_desktop::assistant
