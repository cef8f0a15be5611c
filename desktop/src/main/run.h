// The entry of `vorn-desktop`: answers "--bridge-version", reads the
// environment once, chooses the data folder, starts the song list, the
// library and the session thread, builds the shell's context on a thread
// with a deep stack, serves the packaged front end, registers the managed
// states and the hooks, and hands the calling thread to the shell's run
// loop. Gives the process's exit status: 0 and 1 as the run ends, 101 for
// a fatal start-up failure (its sentence on standard error).
//
// Threads: `run` is called on the main thread and becomes the run loop. The
// context is built on `vorn-context` while the main thread waits; the
// session runs on `vorn-control` until the exit handling joins it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "desktop/src/agent_song/endpoint.h"
#include "desktop/src/background.h"
#include "desktop/src/update/feed/feed.h"
#include "desktop/src/update/relaunch.h"
#include "native-window/src/session/worker.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/clock.h"

namespace vorn_desktop::main {

using Environment = std::map<std::string, std::string, std::less<>>;

inline constexpr std::uint32_t bridge_version = 47;
inline constexpr std::size_t context_stack = 8'388'608;

namespace text {
inline constexpr std::string_view no_data_folder = "VORN could not find an application data directory";
inline constexpr std::string_view worker_failed = "Native session worker failed";
inline constexpr std::string_view no_thread = "unable to create thread with 8MiB stack";
inline constexpr std::string_view frontend_missing = "Packaged VORN frontend missing";
inline constexpr std::string_view shell_failed = "VORN desktop shell failed";
inline constexpr std::string_view live_song_controls = "VORN live song controls: ";
}  // namespace text

// What start-up reads of the environment, fixed before anything starts.
struct Choices {
  std::optional<std::filesystem::path> qa_dir;
  bool autorun = false;
  bool focus_switch = false;
  bool restart_switch = false;
  std::optional<std::string> qa_close;
  bool silent = false;
  bool qa_bundle = false;
  background::Mode mode = background::Mode::Front;
  // Only during an autorun.
  std::optional<double> automation_seconds;
  bool pro = false;
};
Choices choose(const Environment& environment, bool qa_bundle);

// `VORN_DESKTOP_DATA_DIR` when not empty, else the automation folder's
// "session-data", else the shared data folder under `HOME`; a relative
// choice is made absolute against the current folder.
vorn_base::Result<std::filesystem::path> data_folder(const Environment& environment,
                                                     const std::optional<std::filesystem::path>& qa_dir);

// The main window's page address.
std::string main_address(const Choices& choices);

// What tests put in place of the real pieces.
struct Seams {
  std::function<vorn_base::Result<vorn_native_window::session::Worker>(vorn_native_window::session::Start)> spawn =
      vorn_native_window::session::Worker::spawn_owned;
  std::size_t stack = context_stack;
  std::shared_ptr<const vorn_platform::tasks::Clock> clock;
  using StartAgent = std::function<vorn_base::Result<agent_song::Endpoint>(
      const std::filesystem::path&, vorn_native_window::session::Handle, std::shared_ptr<songs::State>,
      std::shared_ptr<const vorn_platform::tasks::Clock>)>;
  StartAgent agent = agent_song::start;
  // Called with the desktop state before the shell runs.
  std::function<void(vorn_platform::shell::Shell&)> started;
  // How a relaunch waits for the VORN it replaces.
  update::ParentWait parent_wait = update::real_parent_wait();
  // Who signs releases and where the feed is; tests sign with a key of
  // their own.
  update::feed::Publisher publisher = update::feed::shipped_publisher();
  // The alert a failed relaunch shows.
  std::filesystem::path alert = "/usr/bin/zenity";
};

int run(vorn_platform::shell::Shell& shell, const Environment& environment, const std::vector<std::string>& arguments,
        const std::filesystem::path& executable, const Seams& seams = {});

}  // namespace vorn_desktop::main
