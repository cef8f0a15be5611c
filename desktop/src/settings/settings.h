// `desktop_settings`: the settings screen asks the host what it cannot know
// by itself (the output devices, the library and song folders, the tool
// server's place and its registration line, the version, whether MP3 export is
// there, the agent clients' connection state) and changes a few native
// settings (Link, Link audio, MIDI output, an agent client's connection). One
// request tagged by `action`; every answer is computed afresh.
//
// Threads: the command runs as a task of the runtime; the device listing, the
// wait for the session's Link answer (at most 5 s on the runtime's clock), the
// file manager, the MP3 probe and the agent clients' work run on its blocking
// threads. The small reads ("paths", "mcp", "about") run on the task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop/src/assistant/links.h"
#include "desktop/src/settings/shell_word.h"
#include "desktop/src/settings/show.h"
#include "desktop/src/version.h"
#include "native-window/src/view/outputs.h"
#include "native-window/src/session/handle.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop {
struct Desktop;
}

namespace vorn_desktop::settings {

// The application's version, as the build names it.
inline constexpr std::string_view version = app_version;
inline constexpr std::string_view product_name = "VORN";

namespace text {
inline constexpr std::string_view no_reply = "The music session did not respond. Try again.";
inline constexpr std::string_view export_gone = "That export is no longer there. Export the song again to make it.";
inline constexpr std::string_view no_home = "VORN could not find your home folder.";
inline constexpr std::string_view show_folder_failed = "The file manager could not show that folder.";
inline constexpr std::string_view show_file_failed = "The file manager could not show that file.";
}  // namespace text

enum class Folder { instruments, songs, exported };

namespace request {
struct Outputs {};
struct LinkStatus {};
struct SetLinkAudio {
  bool enabled = false;
};
struct SetMidiOut {
  bool enabled = false;
};
struct SetLink {
  bool enabled = false;
  bool sync_start_stop = false;
};
struct Reveal {
  Folder folder = Folder::instruments;
};
struct Paths {};
struct Mcp {};
struct About {};
struct Exports {};
struct Assistant {};
struct Connect {
  assistant::Which assistant = assistant::Which::codex;
};
struct Disconnect {
  assistant::Which assistant = assistant::Which::codex;
};
}  // namespace request

using Request = std::variant<request::Outputs, request::LinkStatus, request::SetLinkAudio, request::SetMidiOut,
                             request::SetLink, request::Reveal, request::Paths, request::Mcp, request::About,
                             request::Exports, request::Assistant, request::Connect, request::Disconnect>;
// The decoder's refusal for a request that does not decode.
vorn_base::Result<Request> read_request(const vorn_base::json::Value& value);

struct Device {
  std::string id;
  std::string name;
  bool system_default = false;
};
struct Reading {
  std::string name;
  std::uint32_t sample_rate = 0;
  std::optional<std::uint32_t> buffer_frames;
};
struct Outputs {
  std::vector<Device> devices;
  std::optional<std::string> selected;
  std::optional<Reading> current;
};
struct Paths {
  std::string instruments;
  std::string songs;
};
struct Mcp {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> command;
};
struct Exports {
  bool mp3 = false;
};
struct About {
  std::string name;
  std::string version;
  bool release = false;
};

vorn_base::json::Value json(const Device& record);
vorn_base::json::Value json(const Reading& record);
vorn_base::json::Value json(const Outputs& record);
vorn_base::json::Value json(const Paths& record);
vorn_base::json::Value json(const Mcp& record);
vorn_base::json::Value json(const Exports& record);
vorn_base::json::Value json(const About& record);

using OptionalPath = std::optional<std::filesystem::path>;

// True when the program runs from a bundle's MacOS folder whose
// ../Resources/release.json names exactly this version.
bool release_build(const OptionalPath& executable_folder, std::string_view version_text);
std::filesystem::path folder(const std::filesystem::path& data, Folder which);
OptionalPath home();
std::string display(const std::filesystem::path& path, const OptionalPath& home_folder);
OptionalPath server(const OptionalPath& executable_folder);
Mcp mcp(const OptionalPath& executable_folder);
vorn_base::Result<assistant::Places> places(const std::filesystem::path& data);
Outputs outputs(const std::vector<vorn_native_window::view::OutputDevice>& devices,
                const std::optional<vorn_native_window::view::OutputState>& state);
// The folder of the running program, when its path can be read.
OptionalPath executable_folder();

// What the command reaches besides its request.
struct Context {
  std::shared_ptr<Desktop> desktop;
  OptionalPath executable_folder;
  // The last finished export (a file, or a stems folder), when there is one.
  std::function<OptionalPath()> last_export;
  // Whether the MP3 add-on loads.
  std::function<bool()> mp3_available;
};

using Answer = vorn_base::Result<vorn_base::json::Value>;

// The session's Link answer, waited for at most 5 s on the runtime's clock.
vorn_platform::tasks::Job<Answer> link_answer(vorn_platform::tasks::Runtime& runtime,
                                              vorn_native_window::session::Requested<vorn_base::json::Value> requested);

vorn_platform::tasks::Job<Answer> desktop_settings(vorn_platform::tasks::Runtime& runtime, Context context,
                                                   std::uint32_t bridge, Request request);

}  // namespace vorn_desktop::settings
