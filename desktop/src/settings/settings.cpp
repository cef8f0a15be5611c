/*
 * Decodes the settings screen's tagged requests, carries them out and writes the answers as JSON.
 * `read_request` turns a JSON value into one alternative of `Request`; `desktop_settings` then
 * checks the bridge version and picks a path. Link, Link audio and MIDI output requests go to the
 * session through `link_answer`. The others go to `plan`, which gives either a finished answer or
 * a closure that `blocking_answer` runs off the task. Failures travel as text in the error side of
 * `Answer` on both paths.
 */
#include "desktop/src/settings/settings.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>

#include "base/src/unicode.h"
#include "core/src/strict/strict.h"
#include "desktop-protocol/src/state/state_change.h"
#include "desktop/src/assets.h"
#include "desktop/src/assistant/claude_code.h"
#include "desktop/src/assistant/status.h"
#include "desktop/src/desktop.h"
#include "desktop/src/waiters/waiters.h"
#include "native-window/src/view/library.h"

namespace vorn_desktop::settings {
namespace fs = std::filesystem;
namespace strict = vorn_core::strict;
namespace jsonx = vorn_base::json;
using vorn_base::json::Value;
using vorn_platform::tasks::Job;
using vorn_platform::tasks::Runtime;

namespace {

// A name's position here is the case number in both switches of `read_request`, so moving or
// inserting one means renumbering them: "reveal" is 5 and "disconnect" is 12.
constexpr std::array<std::string_view, 13> actions{"outputs", "linkStatus",  "setLinkAudio", "setMidiOut", "setLink",
                                                   "reveal",  "paths",       "mcp",          "about",      "exports",
                                                   "assistant", "connect",   "disconnect"};
// The index is cast straight to `Folder`, so the order must match that enum: "export" is 2, which
// is `Folder::exported`.
constexpr std::array<std::string_view, 3> folders{"instruments", "songs", "export"};
// The index is cast to `assistant::Which`, so this order has to follow that enum's.
constexpr std::array<std::string_view, 3> clients{"codex", "claudeCode", "claudeApp"};

// The records keep their keys: a missing value is written as null instead of being left out.
Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(nullptr); }
std::string shown(const fs::path& path) { return vorn_base::unicode::lossy_text(path.string()); }

// An empty variable counts as unset, so a blank HOME gives no home folder rather than an empty
// path.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// `stat` follows symbolic links, so a link to a regular file counts. A folder, or a path that
// cannot be examined, gives false.
bool is_file(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Whether every part of `path` after `base`'s parts is there, and what is left.
std::optional<fs::path> under(const fs::path& path, const fs::path& base) {
  // Whole components are compared, not characters: with base "/home/a", the path "/home/ab/x" does
  // not match, while "/home/a/x" leaves "x". Nothing is normalized, so ".." is compared as it
  // stands.
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing "/" of the home folder
    while (p != path.end() && p->empty()) ++p;
    if (p == path.end() || *p != *b) return std::nullopt;
    ++p;
  }
  // Stays empty when both paths are the same, which `display` shows as "~". No value at all is
  // kept for a path outside `base`.
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

Answer failed(std::string text) { return std::unexpected(std::move(text)); }

// Only `work` runs on the blocking thread, so whatever it captures must stay valid until the
// awaited answer is there.
Job<Answer> blocking_answer(Runtime& runtime, std::function<Answer()> work) {
  auto hop = runtime.blocking(std::move(work));
  co_return co_await hop;
}

}  // namespace

// The checks run in a fixed order and the first refusal wins: the value's shape, the tag, unknown
// keys, then the fields themselves.
vorn_base::Result<Request> read_request(const Value& value) {
  if (!jsonx::is_object(value)) return std::unexpected(strict::invalid_type(value, "internally tagged enum Request"));
  const Value* tag = jsonx::find(value, "action");
  if (tag == nullptr) return std::unexpected(strict::missing_field("action"));
  auto which = strict::unit_variant(*tag, actions);
  if (!which) return std::unexpected(std::move(which).error());
  static constexpr std::array<std::string_view, 1> enabled{"enabled"};
  static constexpr std::array<std::string_view, 2> link{"enabled", "syncStartStop"};
  static constexpr std::array<std::string_view, 1> folder_field{"folder"};
  static constexpr std::array<std::string_view, 1> assistant_field{"assistant"};
  // Stays empty for actions without fields, so a "paths" request that also carries "folder" is
  // refused.
  std::span<const std::string_view> names;
  switch (*which) {
    case 2:
    case 3: names = enabled; break;
    case 4: names = link; break;
    case 5: names = folder_field; break;
    case 11:
    case 12: names = assistant_field; break;
    default: break;
  }
  // Runs before the fields are read, so "setLink" with only a key "on" is refused for "on" and not
  // for the missing "enabled".
  for (const auto& [key, member] : value.items()) {
    (void)member;
    if (key == "action") continue;
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      return std::unexpected(strict::unknown_field(key, names));
    }
  }
  // `required` takes a position in `names`: for "setLink", 0 is "enabled" and 1 is
  // "syncStartStop".
  strict::Fields f(value, names, "struct variant Request");
  Request out;
  switch (*which) {
    case 0: out = request::Outputs{}; break;
    case 1: out = request::LinkStatus{}; break;
    case 2: out = request::SetLinkAudio{f.required<bool>(0, strict::boolean)}; break;
    case 3: out = request::SetMidiOut{f.required<bool>(0, strict::boolean)}; break;
    case 4: {
      const bool on = f.required<bool>(0, strict::boolean);
      out = request::SetLink{on, f.required<bool>(1, strict::boolean)};
      break;
    }
    case 5: {
      const auto k = f.required<std::size_t>(0, [](const Value& v) { return strict::unit_variant(v, folders); });
      out = request::Reveal{static_cast<Folder>(k)};
      break;
    }
    case 6: out = request::Paths{}; break;
    case 7: out = request::Mcp{}; break;
    case 8: out = request::About{}; break;
    case 9: out = request::Exports{}; break;
    case 10: out = request::Assistant{}; break;
    // Only 11 and 12 get here, since the other positions in `actions` have their own case. Both
    // read the same single field.
    default: {
      const auto k = f.required<std::size_t>(0, [](const Value& v) { return strict::unit_variant(v, clients); });
      const auto client = static_cast<assistant::Which>(k);
      if (*which == 11) {
        out = request::Connect{client};
      } else {
        out = request::Disconnect{client};
      }
    }
  }
  // A bad field does not end the switch; its error waits in `f` while `out` is still filled in.
  // `out` must therefore not be used before this check.
  if (auto e = f.error()) return std::unexpected(std::move(*e));
  return out;
}

Value json(const Device& r) {
  Value v = Value::object();
  v["id"] = r.id;
  v["name"] = r.name;
  v["systemDefault"] = r.system_default;
  return v;
}
Value json(const Reading& r) {
  Value v = Value::object();
  v["name"] = r.name;
  v["sampleRate"] = r.sample_rate;
  v["bufferFrames"] = r.buffer_frames ? Value(*r.buffer_frames) : Value(nullptr);
  return v;
}
Value json(const Outputs& r) {
  Value v = Value::object();
  v["devices"] = Value::array();
  for (const Device& d : r.devices) v["devices"].push_back(json(d));
  v["selected"] = text_or_null(r.selected);
  v["current"] = r.current ? json(*r.current) : Value(nullptr);
  return v;
}
Value json(const Paths& r) {
  Value v = Value::object();
  v["instruments"] = r.instruments;
  v["songs"] = r.songs;
  return v;
}
Value json(const Mcp& r) {
  Value v = Value::object();
  v["installed"] = r.installed;
  v["path"] = text_or_null(r.path);
  v["command"] = text_or_null(r.command);
  return v;
}
Value json(const Exports& r) {
  Value v = Value::object();
  v["mp3"] = r.mp3;
  return v;
}
Value json(const About& r) {
  Value v = Value::object();
  v["name"] = r.name;
  v["version"] = r.version;
  v["release"] = r.release;
  return v;
}

// Anything short of a match gives false: no folder, another folder name, no readable file, bad
// JSON or a different version. For a program in "Contents/MacOS" the file read is
// "Contents/Resources/release.json".
bool release_build(const OptionalPath& executable_folder, std::string_view version_text) {
  if (!executable_folder || executable_folder->filename() != "MacOS") return false;
  auto bytes = assistant::read_bytes(executable_folder->parent_path() / "Resources" / "release.json");
  // The read can fail, or succeed with nothing in it. Both are ruled out here because the next
  // step dereferences twice.
  if (!bytes || !*bytes) return false;
  auto parsed = jsonx::parse(**bytes);
  if (!parsed) return false;
  const auto found = jsonx::find_str(*parsed, "version");
  return found && *found == version_text;
}

// Every value but `songs` gives the instruments folder, so `exported` has to be dealt with before
// the call, as `plan` does.
fs::path folder(const fs::path& data, Folder which) {
  if (which == Folder::songs) return data / "songs";
  return vorn_native_window::view::library::folders(data).instruments;
}

OptionalPath home() {
  if (auto h = variable("HOME")) return fs::path(*h);
  return std::nullopt;
}

// With the home folder "/home/a", "/home/a/x/songs" becomes "~/x/songs" and the home folder itself
// "~". A path outside it, or any path when there is no home folder, is shown in full.
std::string display(const fs::path& path, const OptionalPath& home_folder) {
  if (home_folder) {
    if (auto rest = under(path, *home_folder)) return rest->empty() ? "~" : "~/" + shown(*rest);
  }
  return shown(path);
}

// The tool server is looked for beside the running program and nowhere else; a folder of that name
// does not count.
OptionalPath server(const OptionalPath& executable_folder) {
  if (!executable_folder) return std::nullopt;
  const fs::path candidate = *executable_folder / "vorn-mcp";
  if (!is_file(candidate)) return std::nullopt;
  return candidate;
}

// The three fields are set together, so `path` and `command` are null in the record exactly when
// `installed` is false.
Mcp mcp(const OptionalPath& executable_folder) {
  Mcp out;
  if (auto path = server(executable_folder)) {
    out.installed = true;
    out.path = shown(*path);
    out.command = assistant::add_line(*path);
  }
  return out;
}

// Only a missing home folder is an error here. The three configuration variables are optional and
// are passed on as no value when unset or empty.
vorn_base::Result<assistant::Places> places(const fs::path& data) {
  const auto home_folder = home();
  if (!home_folder) return std::unexpected(std::string(text::no_home));
  auto optional_path = [](const char* name) -> OptionalPath {
    if (auto v = variable(name)) return fs::path(*v);
    return std::nullopt;
  };
  return assistant::Places::make(*home_folder, data, optional_path("CLAUDE_CONFIG_DIR"), optional_path("CODEX_HOME"),
                                 optional_path("XDG_CONFIG_HOME"));
}

// `selected` is filled from the state even when the output is not available, while `current` needs
// it available. The page can thus get a chosen device with a null reading.
Outputs outputs(const std::vector<vorn_native_window::view::OutputDevice>& devices,
                const std::optional<vorn_native_window::view::OutputState>& state) {
  Outputs out;
  for (const auto& d : devices) out.devices.push_back(Device{d.id, d.name, d.is_default});
  if (state) {
    out.selected = state->device_id;
    if (state->available) {
      out.current = Reading{vorn_base::unicode::lossy_text(state->output.name), state->output.sample_rate,
                            state->output.buffer_frames};
    }
  }
  return out;
}

OptionalPath executable_folder() {
  auto exe = assets::running_executable();
  if (!exe) return std::nullopt;
  return exe->parent_path();
}

Job<Answer> link_answer(Runtime& runtime, vorn_native_window::session::Requested<Value> requested) {
  // A request the session did not take is answered at once with its own error, without using a
  // blocking thread.
  if (!requested) co_return failed(std::move(requested).error());
  static constexpr waiters::Limit limit{std::chrono::seconds(5), text::no_reply};
  auto waiting = waiters::await(runtime, std::move(*requested), limit);
  auto got = co_await waiting;
  if (!got) co_return failed(std::move(got).error());
  co_return std::move(*got);
}

namespace {

// Decides which path `desktop_settings` takes: these four requests belong to the session, and no
// value sends the request on to `plan`.
std::optional<vorn_native_window::session::LinkSetting> link_setting_of(const Request& request) {
  namespace ls = vorn_native_window::session::link_setting;
  if (std::holds_alternative<request::LinkStatus>(request)) return ls::Status{};
  if (auto* r = std::get_if<request::SetLink>(&request)) return ls::Clock{r->enabled, r->sync_start_stop};
  if (auto* r = std::get_if<request::SetLinkAudio>(&request)) return ls::Audio{r->enabled};
  if (auto* r = std::get_if<request::SetMidiOut>(&request)) return ls::Midi{r->enabled};
  return std::nullopt;
}

// What runs on a blocking thread for the requests that wait; an answer at
// once for those that do not.
std::variant<Answer, std::function<Answer()>> plan(const Context& c, const Request& request) {
  Desktop& desktop = *c.desktop;
  if (std::holds_alternative<request::Outputs>(request)) {
    // The closure holds a plain reference to the `Desktop`, so the context's shared pointer must
    // outlive it. `desktop_settings` keeps the context in its frame while it awaits the job.
    return std::function<Answer()>([layer = desktop.device_layer, &desktop]() -> Answer {
      if (!layer) return failed("List audio outputs: no audio device layer");
      auto devices = vorn_native_window::view::output_devices(*layer);
      if (!devices) return failed(std::move(devices).error());
      return json(outputs(*devices, vorn_native_window::view::output_state(desktop.handle.snapshot())));
    });
  }
  if (auto* r = std::get_if<request::Reveal>(&request)) {
    if (r->folder == Folder::exported) {
      // The export is looked up before a closure is made, so a deleted one is answered without
      // starting a helper. `exists` also gives false on an error, which is then reported as gone.
      OptionalPath last = c.last_export ? c.last_export() : std::nullopt;
      std::error_code ec;
      if (!last || !fs::exists(*last, ec)) return failed(std::string(text::export_gone));
      return std::function<Answer()>([path = *last]() -> Answer {
        if (auto done = show(path, text::show_file_failed); !done) return failed(std::move(done).error());
        return Value(nullptr);
      });
    }
    // Unlike an export, a library or song folder that is missing is not refused: `reveal` creates
    // it first.
    return std::function<Answer()>([target = folder(desktop.data_dir, r->folder)]() -> Answer {
      if (auto done = reveal(target); !done) return failed(std::move(done).error());
      return Value(nullptr);
    });
  }
  if (std::holds_alternative<request::Paths>(request)) {
    const OptionalPath home_folder = home();
    return json(Paths{display(folder(desktop.data_dir, Folder::instruments), home_folder),
                      display(folder(desktop.data_dir, Folder::songs), home_folder)});
  }
  if (std::holds_alternative<request::Mcp>(request)) return json(mcp(c.executable_folder));
  if (std::holds_alternative<request::About>(request)) {
    return json(About{std::string(product_name), std::string(version), release_build(c.executable_folder, version)});
  }
  if (std::holds_alternative<request::Exports>(request)) {
    // An empty probe means no MP3 export. It is tested first because calling an empty
    // `std::function` throws.
    return std::function<Answer()>([probe = c.mp3_available]() -> Answer { return json(Exports{probe && probe()}); });
  }
  // The agent clients.
  auto found = places(desktop.data_dir);
  if (!found) return failed(std::move(found).error());
  // Stays empty for the plain status request, so the three agent requests share one closure and
  // one form of answer. The flag is true to connect and false to disconnect.
  std::optional<std::pair<assistant::Which, bool>> change;
  if (auto* r = std::get_if<request::Connect>(&request)) change = std::pair{r->assistant, true};
  if (auto* r = std::get_if<request::Disconnect>(&request)) change = std::pair{r->assistant, false};
  return std::function<Answer()>([where = *found, tool = server(c.executable_folder), change]() -> Answer {
    // The change comes before the status is read, so the answer shows the state after it. A failed
    // change returns its sentence and no status.
    if (change) {
      if (auto done = assistant::change(change->first, change->second, where, tool); !done) {
        return failed(std::move(done).error());
      }
    }
    const bool located = assistant::locate_claude(where.home).has_value();
    return assistant::json(assistant::status(where, tool, located));
  });
}

}  // namespace

Job<Answer> desktop_settings(Runtime& runtime, Context c, std::uint32_t bridge, Request request) {
  // Checked before anything else, so a page with another bridge version cannot change a setting.
  if (bridge != vorn_desktop_protocol::bridge_version) {
    co_return failed(std::string(vorn_desktop_protocol::unsupported_bridge));
  }
  // Named waits: g++ 12 destroys a temporary awaitable that owns values twice.
  if (auto setting = link_setting_of(request)) {
    // The session is asked here, while the argument is built; `link_answer` only waits for what
    // comes back.
    auto waiting = link_answer(runtime, c.desktop->handle.request_link(std::move(*setting)));
    auto answer = co_await waiting;
    co_return answer;
  }
  auto planned = plan(c, request);
  // Small reads and early refusals end here without a hop to a blocking thread.
  if (auto* at_once = std::get_if<Answer>(&planned)) co_return std::move(*at_once);
  auto work = std::move(std::get<std::function<Answer()>>(planned));
  auto job = blocking_answer(runtime, std::move(work));
  auto answer = co_await job;
  co_return answer;
}

}  // namespace vorn_desktop::settings
