/*
 * Judges and edits VORN's entry in the Claude app's JSON settings, and holds the path and file
 * helpers for that. app_state reads without the lock and turns the outcome into a Link;
 * app_connect and app_disconnect hand edit a function that alters the parsed settings. edit
 * resolves links, reads the bytes, applies the function, keeps a backup, writes the new text and
 * reads the file again before letting it be replaced. The bytes first read serve the parse, the
 * backup and that last comparison, and a mismatch gives up the write.
 */
#include "desktop/src/assistant/links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "base/src/atomic_write.h"
#include "base/src/bounded_read.h"
#include "base/src/os_error.h"
#include "base/src/unicode.h"

namespace vorn_desktop::assistant {
namespace vj = vorn_base::json;
namespace fs = std::filesystem;

namespace {

// This and the next text are put in front of the message from edit, hence the space at the end.
constexpr std::string_view app_not_connected = "The Claude app was not connected. ";
constexpr std::string_view app_not_disconnected = "The Claude app was not disconnected. ";
constexpr std::string_view not_a_list = "Its \"mcpServers\" is not a list of servers, so VORN left the file alone.";

// Edits of the Claude app's file in this process, one at a time, and the
// counter that gives every temporary a name of its own.
std::mutex edit_mutex;
std::atomic<std::uint64_t> next_temp{0};
// Called by edit after the new text is written and before the file is read again, so a change it
// makes to the file is noticed. Null means no call.
std::atomic<BeforeReplace> before_replace{nullptr};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

Value entry_for(const fs::path& server) {
  Value entry = Value::object();
  entry["command"] = server.string();
  return entry;
}

// Follows links, unlike the lstat on the backup in edit. The mask keeps the permission, set-id and
// sticky bits and drops the file type.
std::optional<mode_t> mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

std::string temp_name(std::string_view name) {
  // For c.json in process 12 the first name is ".c.json.vorn-12-0". The process id separates
  // running programs, the counter the edits within one.
  return "." + std::string(name) + ".vorn-" + std::to_string(::getpid()) + "-" + std::to_string(next_temp.fetch_add(1));
}

}  // namespace

std::string_view text_of(Which which) {
  switch (which) {
    case Which::codex: return "codex";
    case Which::claudeCode: return "claudeCode";
    case Which::claudeApp: return "claudeApp";
  }
  // Reached only by a value outside the enum.
  return "codex";
}

std::optional<Which> which_of(std::string_view text) {
  // Asks text_of for each name, so the spellings stand in one place. A new enum value must be
  // added to this list to be found.
  for (Which w : {Which::codex, Which::claudeCode, Which::claudeApp}) {
    if (text_of(w) == text) return w;
  }
  return std::nullopt;
}

std::string_view text_of(Link link) {
  switch (link) {
    case Link::none: return "none";
    case Link::connected: return "connected";
    case Link::older: return "older";
    case Link::missing: return "missing";
    case Link::occupied: return "occupied";
    case Link::unreadable: return "unreadable";
  }
  return "none";
}

Places Places::make(const fs::path& home, const fs::path& data, std::optional<fs::path> claude_config,
                    std::optional<fs::path> codex_home, std::optional<fs::path> xdg_config_home) {
  Places p;
  p.home = home;
  p.data = data;
  // An empty override counts as not set, here and for the next path. The configuration folder
  // below must be absolute instead, or the one under home is used.
  p.codex = codex_home && !codex_home->empty() ? *codex_home : home / ".codex";
  p.claude_json = (claude_config && !claude_config->empty() ? *claude_config : home) / ".claude.json";
  const fs::path config = xdg_config_home && xdg_config_home->is_absolute() ? *xdg_config_home : home / ".config";
  p.claude_app = config / "Claude";
  return p;
}

vorn_base::Result<std::optional<std::string>, vorn_base::ReadFailure> read_bytes(const fs::path& path) {
  auto bytes = vorn_base::read_bounded(path, settings_file_cap, vorn_base::Links::follow);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // A missing file is a success with no value, which differs from an empty file, a success with an
  // empty string. edit relies on that difference when it compares.
  if (bytes.error().missing()) return std::optional<std::string>{};
  return std::unexpected(std::move(bytes).error());
}

std::string read_failure_text(const vorn_base::ReadFailure& failure) {
  if (failure.kind == vorn_base::ReadFailure::Kind::system) return vorn_base::os_error_text(failure.error);
  return failure.cause();
}

// Gives the file behind any links, so that edit puts its temporary and its backup in the real
// file's folder, beside the file it replaces.
fs::path edited_path(const fs::path& config) {
  std::error_code ec;
  fs::path real = fs::canonical(config, ec);
  if (!ec) return real;
  // Links to a file not made yet are followed by hand, as the system would
  // follow them once it is there.
  fs::path at = config;
  // The limit ends a loop of links. A relative target counts from the folder of the link that
  // names it.
  for (int hop = 0; hop < 40; ++hop) {
    const auto status = fs::symlink_status(at, ec);
    if (ec || !fs::is_symlink(status)) break;
    fs::path target = fs::read_symlink(at, ec);
    if (ec) break;
    at = target.is_absolute() ? target : at.parent_path() / target;
  }
  if (at == config) return config;
  real = fs::weakly_canonical(at, ec);
  return ec ? at : real;
}

Read parse_object(std::string_view bytes, const fs::path& path) {
  // An empty or blank file counts as settings without entries, not as a failure, so connecting can
  // fill it.
  if (std::all_of(bytes.begin(), bytes.end(), is_json_space)) return Value::object();
  // Every number keeps its value through a rewrite, however large or long.
  auto parsed = vj::parse(bytes, vj::Repeats::refuse, vj::Numbers::exact);
  if (!parsed || !vj::is_object(*parsed)) {
    return path.string() + " is not a settings file VORN can read, so VORN left it alone.";
  }
  return std::move(*parsed);
}

Read read_object(const fs::path& path) {
  auto bytes = read_bytes(path);
  if (!bytes) return "VORN could not read " + path.string() + ": " + read_failure_text(bytes.error());
  if (!*bytes) return Missing{};
  return parse_object(**bytes, path);
}

Link link_of(const Value& settings, const std::optional<fs::path>& server) {
  const Value* servers = vj::find(settings, "mcpServers");
  if (servers == nullptr) return Link::none;
  if (!vj::is_object(*servers)) return Link::unreadable;
  const Value* entry = vj::find(*servers, server_name);
  if (entry == nullptr) return Link::none;
  // With no bundled server to compare against, no entry can be judged connected.
  if (!server) return Link::older;
  const std::string path = server->string();
  const auto command = vj::find_str(*entry, "command");
  const Value* args = vj::find(*entry, "args");
  // Arguments would change what the command runs, so an entry with any is judged older even when
  // its path matches. A missing or empty list is fine.
  const bool no_args = args == nullptr || (vj::is_array(*args) && args->empty());
  if (vorn_base::unicode::is_valid_utf8(path) && command && *command == path && no_args) return Link::connected;
  return Link::older;
}

fs::path app_config(const Places& places) { return places.claude_app / "claude_desktop_config.json"; }

Link app_state(const Places& places, const std::optional<fs::path>& server) {
  std::error_code ec;
  // The folder stands for the app: without it the app is missing, while a folder without the
  // settings file just has no entry yet.
  if (!fs::is_directory(places.claude_app, ec)) return Link::missing;
  Read read = read_object(app_config(places));
  if (std::holds_alternative<std::string>(read)) return Link::unreadable;
  if (std::holds_alternative<Missing>(read)) return Link::none;
  return link_of(std::get<Value>(read), server);
}

void set_before_replace(BeforeReplace hook) noexcept { before_replace.store(hook); }
BeforeReplace before_replace_hook() noexcept { return before_replace.load(); }

vorn_base::Result<void> edit(const fs::path& config, const Change& change, EditOptions options) {
  // Held until the end, also while change runs, so change must not call edit itself. Other
  // programs do not take this lock; the second read below notices their writes.
  const std::lock_guard lock(edit_mutex);
  const fs::path real = edited_path(config);
  const std::string config_text = config.string();

  auto old = read_bytes(real);
  if (!old) return std::unexpected("VORN could not read " + config_text + ": " + read_failure_text(old.error()));
  if (!*old && !options.create) return std::unexpected(config_text + " is not there.");

  Value settings = Value::object();
  if (*old) {
    Read read = parse_object(**old, real);
    if (auto* message = std::get_if<std::string>(&read)) return std::unexpected(std::move(*message));
    settings = std::move(std::get<Value>(read));
  }
  VORN_TRY(changed, change(settings));
  // Leaves before anything is written, so an edit with nothing to do makes no backup and does not
  // reformat the file.
  if (changed == Changed::unchanged) return {};

  const std::string file_name = real.filename().string();
  // Used for the names of the temporary and the backup only; the settings still go to the real
  // path.
  const std::string name = vorn_base::unicode::is_valid_utf8(file_name) ? file_name : "claude_desktop_config.json";
  const fs::path folder = real.parent_path();
  const std::optional<mode_t> real_mode = *old ? mode_of(real) : std::nullopt;

  if (*old) {
    const fs::path backup = folder / (name + ".bak");
    struct stat st {};
    // lstat also sees a link that leads nowhere, so whatever already has the backup's name is left
    // as it is. Later edits find the first backup and keep it.
    if (::lstat(backup.c_str(), &st) != 0) {
      // The backup is the file as it was before VORN first edited it, and
      // it may hold the same secrets: it gets the file's own bits.
      vorn_base::AtomicWriteOptions backup_options;
      backup_options.temp = folder / temp_name(name + ".bak");
      backup_options.exclusive = true;
      backup_options.no_replace = true;
      backup_options.mode = 0666;
      backup_options.exact_mode = real_mode;
      auto kept = vorn_base::write_file_atomically(backup, **old, backup_options);
      // A backup that appeared since the check is good enough. Any other failure stops here,
      // before the settings file is touched.
      if (!kept && !vorn_base::already_exists(kept.error())) {
        return std::unexpected("VORN could not keep a copy of " + config_text + ": " +
                               vorn_base::os_error_text(kept.error().error));
      }
    }
  }

  std::string text = vj::dump_pretty(settings);
  // Keeps the file's habit: a new file or one that ended in a line feed gets one at the end,
  // another does not.
  if (!*old || (!(*old)->empty() && (*old)->back() == '\n')) text += '\n';

  vorn_base::AtomicWriteOptions write_options;
  write_options.temp = folder / temp_name(name);
  write_options.exclusive = true;
  write_options.mode = 0666;
  write_options.exact_mode = real_mode;
  // A file that appears while VORN creates one is the app's, never replaced.
  write_options.no_replace = !*old;
  // Tells a write given up because the file changed from one that failed in the system, as the two
  // get different messages.
  bool moved_on = false;
  auto written = vorn_base::write_file_atomically_or_abandon(
      real,
      [&](const vorn_base::PutBytes& put) {
        put(text);
        if (const BeforeReplace hook = before_replace.load()) hook(real);
        auto again = read_bytes(real);
        // Compares all bytes as well as presence, so a file edited, deleted or created in the
        // meantime stops the replacement. A failed read stops it too.
        if (!again || *again != *old) {
          moved_on = true;
          return false;
        }
        return true;
      },
      write_options);
  if (!written) {
    if (moved_on || vorn_base::already_exists(written.error())) {
      return std::unexpected("VORN could not write " + config_text + ": it changed while VORN was editing it. Try again.");
    }
    return std::unexpected("VORN could not write " + config_text + ": " + vorn_base::os_error_text(written.error().error));
  }
  return {};
}

vorn_base::Result<void> app_connect(const Places& places, const std::optional<fs::path>& server) {
  if (!server) return std::unexpected(std::string("This copy of VORN has no bundled MCP server."));
  std::error_code ec;
  // Checked first, so connecting does not set up settings for an app that has no folder yet.
  if (!fs::is_directory(places.claude_app, ec)) {
    return std::unexpected(
        std::string("The Claude app is not on this computer yet. Install it, open it once, then press Connect again."));
  }
  const Value entry = entry_for(*server);
  auto done = edit(app_config(places), [&](Value& settings) -> vorn_base::Result<Changed> {
    if (vj::find(settings, "mcpServers") == nullptr) vj::set(settings, "mcpServers", Value::object());
    Value& servers = settings["mcpServers"];
    if (!vj::is_object(servers)) return std::unexpected(std::string(not_a_list));
    // An entry that already matches in full is not written again. Any other one is set to the new
    // entry, which holds only the command.
    if (const Value* old = vj::find(servers, server_name); old != nullptr && vj::same(*old, entry)) {
      return Changed::unchanged;
    }
    vj::set(servers, server_name, entry);
    return Changed::changed;
  });
  if (!done) return std::unexpected(std::string(app_not_connected) + done.error());
  return {};
}

vorn_base::Result<void> app_disconnect(const Places& places) {
  const fs::path config = app_config(places);
  struct stat st {};
  // Without a file there is no entry to remove, so this counts as done.
  if (::stat(config.c_str(), &st) != 0) return {};
  // The file may vanish between the check above and the read in edit; with create off, that gives
  // an error instead of a new file.
  auto done = edit(
      config,
      [](Value& settings) -> vorn_base::Result<Changed> {
        if (vj::find(settings, "mcpServers") == nullptr) return Changed::unchanged;
        Value& servers = settings["mcpServers"];
        if (!vj::is_object(servers)) return std::unexpected(std::string(not_a_list));
        if (vj::find(servers, server_name) == nullptr) return Changed::unchanged;
        // The servers after ours keep their order.
        servers.erase(std::string(server_name));
        return Changed::changed;
      },
      EditOptions{.create = false});
  if (!done) return std::unexpected(std::string(app_not_disconnected) + done.error());
  return {};
}

}  // namespace vorn_desktop::assistant
