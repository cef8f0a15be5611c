/*
 * Finds the claude program, runs it with fixed argument words and judges the outcome by reading
 * its settings file back. Connecting and disconnecting share one path: locate the program, judge
 * the current link, build a search path for the child, run it, then judge the link again. Locating
 * and building the search path both draw on the login shell's answer, which a mutex guards and
 * which is kept between calls. A failed run travels upward as a finished sentence, and connect and
 * disconnect put their own opening in front of it.
 */
#include "desktop/src/assistant/claude_code.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "base/src/unicode.h"
#include "desktop/src/settings/shell_word.h"

namespace vorn_desktop::assistant {
namespace fs = std::filesystem;
namespace vj = vorn_base::json;
namespace process = vorn_platform::process;
namespace unicode = vorn_base::unicode;

namespace {

constexpr std::string_view not_found =
    "Claude Code was not found on this computer. Copy the line instead and paste it in a terminal.";
constexpr std::string_view code_no_server = "This copy of VORN has no bundled MCP server.";
constexpr std::string_view code_not_connected = "Claude Code was not connected. ";
constexpr std::string_view code_not_disconnected = "Claude Code was not disconnected. ";
constexpr std::string_view not_put_back = " The earlier vorn entry could not be put back.";

// The login shell's search path: asked once, remembered whatever came back.
std::mutex shell_mutex;
// The outer optional is empty until the shell has been asked; the inner one is empty when it was
// asked and gave no usable path. Keeping the two apart stops a failed query from being repeated on
// the next call.
std::optional<std::optional<std::string>> shell_answer;  // guarded by shell_mutex

// Atomic because the limit can be set while another thread is starting a run; a run reads it once,
// at its start.
std::atomic<std::int64_t> claude_limit_ms{std::chrono::milliseconds(claude_limit).count()};

// stat follows links, so a link to an executable counts. A relative path is refused because its
// meaning would depend on the current folder.
bool is_executable_file(const fs::path& path) {
  struct stat st {};
  return path.is_absolute() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Start-up files of an interactive shell may print text of their own, so the path is cut out from
// between two markers. From "hello", a line break and "__VORN_PATH__/a:/b__VORN_PATH__" comes
// "/a:/b". The shell's exit status is not looked at.
std::optional<std::string> ask_login_shell() {
  process::Command command;
  command.program = login_shell();
  command.args = {"-ilc", "printf '\\n__VORN_PATH__%s__VORN_PATH__\\n' \"$PATH\""};
  auto ran = assistant::run(std::move(command), shell_limit);
  if (!ran) return std::nullopt;
  const std::string out = unicode::lossy_text(ran->out);
  const auto first = out.find(path_marker);
  if (first == std::string::npos) return std::nullopt;
  const auto from = first + path_marker.size();
  const auto second = out.find(path_marker, from);
  // Two markers with nothing between them mean an empty PATH, which counts as no answer.
  if (second == std::string::npos || second == from) return std::nullopt;
  return out.substr(from, second - from);
}

// The last line with something on it, cut to 200 characters.
std::string reason_of(const process::Finished& finished) {
  // Error output is preferred, but when it is blank the reason is sought in the ordinary output
  // instead.
  const bool errors = std::any_of(finished.err.begin(), finished.err.end(), [](char c) {
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r');
  });
  const std::string text = unicode::lossy_text(errors ? finished.err : finished.out);
  std::string_view last;
  std::size_t at = 0;
  // With <= the text after the last line break is visited too; at becomes size + 1 after it, which
  // ends the loop.
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = unicode::trim(std::string_view(text).substr(at, end - at));
    if (!line.empty()) last = line;
    at = end + 1;
  }
  if (last.empty()) return "no reason given";
  std::size_t pos = 0;
  // Counts characters rather than bytes, so the cut does not fall inside a multi-byte one. The
  // extra step keeps the loop moving when no character can be decoded.
  for (int n = 0; n < 200 && pos < last.size(); ++n) {
    if (!unicode::next_scalar(last, pos)) ++pos;
  }
  return std::string(last.substr(0, pos));
}

// The entry as `claude mcp add` can make it again: a command and its
// argument words, nothing more.
std::optional<std::vector<std::string>> plain_entry(const fs::path& claude_json) {
  Read read = read_object(claude_json);
  const Value* settings = std::get_if<Value>(&read);
  if (settings == nullptr) return std::nullopt;
  const Value* servers = vj::find_object(*settings, "mcpServers");
  const Value* entry = servers == nullptr ? nullptr : vj::find(*servers, server_name);
  if (entry == nullptr || !vj::is_object(*entry)) return std::nullopt;
  std::vector<std::string> words;
  const auto command = vj::find_str(*entry, "command");
  if (!command) return std::nullopt;
  // Pushed before the loop, so the command comes first in the result wherever "args" stands in the
  // object.
  words.emplace_back(*command);
  for (const auto& [key, value] : entry->items()) {
    if (key == "command") continue;
    if (key == "type" && vj::as_str(value) == std::optional<std::string_view>("stdio")) continue;
    // Any other member, such as "env", makes the whole entry unrepeatable: adding it again without
    // that member would restore something different from what was removed.
    if (key != "args" || !vj::is_array(value)) return std::nullopt;
    for (const Value& arg : value) {
      const auto word = vj::as_str(arg);
      if (!word) return std::nullopt;
      words.emplace_back(*word);
    }
  }
  return words;
}

// The "--" ends the tool's own options, so a word of the server's command that begins with a dash
// is not taken as one of them.
std::vector<std::string> add_args(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"mcp", "add", "--scope", "user", std::string(server_name), "--"};
  args.insert(args.end(), words.begin(), words.end());
  return args;
}

std::vector<std::string> remove_args() { return {"mcp", "remove", "--scope", "user", std::string(server_name)}; }

}  // namespace

fs::path login_shell() {
  if (auto shell = environment("SHELL"); shell && is_executable_file(*shell)) return *shell;
  passwd entry{};
  passwd* found = nullptr;
  // Holds the strings that the password entry points into. The shell is turned into a path of its
  // own on return, before this buffer goes away.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_shell != nullptr && is_executable_file(found->pw_shell)) {
    return found->pw_shell;
  }
  return "/bin/sh";
}

std::optional<std::string> shell_path() {
  // Held while the shell runs, so simultaneous first callers start one shell between them.
  const std::lock_guard lock(shell_mutex);
  if (!shell_answer) shell_answer = ask_login_shell();
  return *shell_answer;
}

void forget_shell_path() {
  const std::lock_guard lock(shell_mutex);
  shell_answer.reset();
}

// Empty and relative parts are dropped, since they would refer to the current folder: "/a::bin:/b"
// gives /a and /b.
Folders split_path(std::string_view search_path) {
  Folders folders;
  std::size_t at = 0;
  while (at <= search_path.size()) {
    const std::size_t end = std::min(search_path.find(':', at), search_path.size());
    const fs::path folder(search_path.substr(at, end - at));
    if (folder.is_absolute()) folders.push_back(folder);
    at = end + 1;
  }
  return folders;
}

Folders known_dirs(const fs::path& home) {
  Folders folders;
  for (const char* d : {".local/bin", ".claude/local", ".npm-global/bin", ".npm/bin", ".volta/bin", ".bun/bin",
                        ".local/share/pnpm", ".yarn/bin", ".asdf/shims", ".local/share/mise/shims"}) {
    folders.push_back(home / d);
  }
  folders.emplace_back("/home/linuxbrew/.linuxbrew/bin");
  folders.emplace_back("/usr/local/bin");
  Folders nodes;
  std::error_code ec;
  // A missing or unreadable folder sets ec, and the loop then adds nothing instead of throwing.
  for (fs::directory_iterator it(home / ".nvm/versions/node", ec), end; !ec && it != end; it.increment(ec)) {
    nodes.push_back(it->path() / "bin");
  }
  // Directory iteration has no defined order; sorting in descending path order makes the search
  // repeatable.
  std::stable_sort(nodes.begin(), nodes.end(), [](const fs::path& a, const fs::path& b) { return b < a; });
  folders.insert(folders.end(), nodes.begin(), nodes.end());
  return folders;
}

std::optional<fs::path> locate_claude(const fs::path& home) {
  Folders candidates;
  if (auto path = environment("PATH")) candidates = split_path(*path);
  for (fs::path& d : known_dirs(home)) candidates.push_back(std::move(d));
  for (const fs::path& folder : candidates) {
    if (is_executable_file(folder / "claude")) return folder / "claude";
  }
  // Asked last because starting the shell is the slow step; a hit in the earlier folders avoids
  // it.
  if (auto path = shell_path()) {
    for (const fs::path& folder : split_path(*path)) {
      if (is_executable_file(folder / "claude")) return folder / "claude";
    }
  }
  return std::nullopt;
}

// Both streams are captured because the callers read them: the path query its output, a failed
// claude run its reason.
vorn_base::Result<process::Finished> run(process::Command command, std::chrono::milliseconds limit) {
  command.out = process::Stream::capture;
  command.err = process::Stream::capture;
  return process::run(command, limit);
}

void set_claude_limit(std::chrono::milliseconds limit) { claude_limit_ms.store(limit.count()); }

vorn_base::Result<void> claude(const fs::path& program, const fs::path& home, const std::string& search_path,
                               const std::vector<std::string>& args) {
  process::Command command;
  command.program = program;
  command.args = args;
  command.folder = home;
  command.env = {{"HOME", home.string()}, {"PATH", search_path}};
  auto ran = assistant::run(std::move(command), std::chrono::milliseconds(claude_limit_ms.load()));
  if (!ran) return std::unexpected("VORN could not start it: " + ran.error() + ".");
  if (ran->ok) return {};
  return std::unexpected("It said: " + reason_of(*ran));
}

// The program's own folder comes first, so tools installed beside it win over others of the same
// name. A repeated folder keeps its first place: for /opt/n/bin/claude and a shell path of
// "/usr/bin:/opt/n/bin", the result starts "/opt/n/bin:/usr/bin" and names neither again.
std::string run_path(const fs::path& program) {
  Folders folders{program.parent_path()};
  if (auto path = shell_path()) {
    for (fs::path& f : split_path(*path)) folders.push_back(std::move(f));
  }
  if (auto path = environment("PATH")) {
    for (fs::path& f : split_path(*path)) folders.push_back(std::move(f));
  }
  for (const char* f : {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}) {
    folders.emplace_back(f);
  }
  std::string joined;
  Folders seen;
  for (const fs::path& f : folders) {
    if (std::find(seen.begin(), seen.end(), f) != seen.end()) continue;
    seen.push_back(f);
    const std::string text = f.string();
    // A search path has no way to write a folder containing ":". Only the program's own folder can
    // have one here, as the others were split at that character or are fixed.
    if (text.find(':') != std::string::npos) return "";
    if (!joined.empty()) joined += ':';
    joined += text;
  }
  return joined;
}

Link code_link(const fs::path& claude_json, const std::optional<fs::path>& server) {
  Read read = read_object(claude_json);
  // A file that could not be read as an object is kept apart from one that does not exist: the
  // latter simply means nothing is registered.
  if (std::holds_alternative<std::string>(read)) return Link::unreadable;
  if (std::holds_alternative<Missing>(read)) return Link::none;
  return link_of(std::get<Value>(read), server);
}

// Quoted because a person pastes this line into a shell; the words in add_args go to the program
// directly and need no quoting.
std::string add_line(const fs::path& server) {
  return "claude mcp add --scope user vorn -- " + settings::shell_word(server.string());
}

vorn_base::Result<void> code_connect(const Places& places, const std::optional<fs::path>& server) {
  const auto program = locate_claude(places.home);
  if (!program) return std::unexpected(std::string(not_found));
  if (!server) return std::unexpected(std::string(code_no_server));
  const Link state = code_link(places.claude_json, server);
  if (state == Link::connected) return {};
  const std::string search = run_path(*program);
  std::optional<std::vector<std::string>> old_entry;
  bool removed = false;
  // Only an entry judged older is removed before the add. Other states go straight to the add,
  // whose own refusal is then reported.
  if (state == Link::older) {
    // Kept first: an add that fails after the remove puts it back.
    old_entry = plain_entry(places.claude_json);
    if (auto gone = claude(*program, places.home, search, remove_args()); !gone) {
      return std::unexpected(std::string(code_not_connected) + gone.error());
    }
    removed = true;
  }
  if (auto added = claude(*program, places.home, search, add_args({server->string()})); !added) {
    std::string message = std::string(code_not_connected) + added.error();
    if (removed) {
      // An entry that plain_entry could not express has nothing to put back, so the message says
      // so, just as when the second add fails.
      const bool back = old_entry && claude(*program, places.home, search, add_args(*old_entry)).has_value();
      if (!back) message += not_put_back;
    }
    return std::unexpected(std::move(message));
  }
  // A successful exit is not taken as proof: the settings are read again and must name this very
  // server.
  if (code_link(places.claude_json, server) != Link::connected) {
    return std::unexpected(std::string(code_not_connected) +
                           "It finished, but VORN is not in its settings. Try Connect again.");
  }
  return {};
}

vorn_base::Result<void> code_disconnect(const Places& places) {
  const auto program = locate_claude(places.home);
  if (!program) return std::unexpected(std::string(not_found));
  // No server path is needed, because only the absence of an entry matters. An older entry is
  // removed as well, and an unreadable file still leaves the decision to the tool.
  if (code_link(places.claude_json, std::nullopt) == Link::none) return {};
  if (auto gone = claude(*program, places.home, run_path(*program), remove_args()); !gone) {
    return std::unexpected(std::string(code_not_disconnected) + gone.error());
  }
  if (code_link(places.claude_json, std::nullopt) != Link::none) {
    return std::unexpected(std::string(code_not_disconnected) +
                           "It finished, but VORN is still in its settings. Try Disconnect again.");
  }
  return {};
}

}  // namespace vorn_desktop::assistant
