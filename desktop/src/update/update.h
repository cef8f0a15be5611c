// The updater as the page and the close flow reach it: the command
// "desktop_update" (check, install, reveal the backups), the shared state
// that carries a staged update from the install request to the close that
// applies it, and the step of that close which swaps the bundles.
//
// Threads: `handle` and `after_save` run on the runtime's blocking threads.
// `busy` is only ever tried, never waited for; `pending` is taken before
// `applied` whenever both are held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop/src/update/feed/bundle.h"
#include "desktop/src/update/feed/feed.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop {
struct Desktop;
}

namespace vorn_desktop::update {

namespace text {
inline constexpr std::string_view downloading = "An update is already downloading.";
inline constexpr std::string_view not_idle = "Wait for VORN to finish saving, opening or exporting, then try again.";
inline constexpr std::string_view playing = "Stop playback and recording before updating VORN.";
inline constexpr std::string_view closing = "VORN is already closing.";
inline constexpr std::string_view no_qa_root = "No QA root.";
inline constexpr std::string_view qa_fixture = "QA updates need an isolated fixture.";
inline constexpr std::string_view backups_failed = "Couldn’t open the backup folder.";
inline constexpr std::string_view archive_failed = "Couldn’t keep a copy of the existing VORN app. Check free space.";
inline constexpr std::string_view archive_unverified =
    "The previous app backup failed verification. Nothing was installed.";
}  // namespace text

// The updater's managed state, registered once at start-up.
struct State {
  State(std::filesystem::path program, feed::Environment env, feed::Publisher who,
        std::filesystem::path alert = "/usr/bin/zenity")
      : executable(std::move(program)),
        environment(std::move(env)),
        publisher(std::move(who)),
        alert_program(std::move(alert)) {}

  // The running program, the environment start-up read and the release key
  // and feed: fixed for the run.
  const std::filesystem::path executable;
  const feed::Environment environment;
  const feed::Publisher publisher;
  // Shows an error alert (zenity's arguments); without it the alert's
  // lines go to standard error.
  const std::filesystem::path alert_program;

  std::mutex pending_mutex;
  // A staged update waiting for the close request with that id to save.
  std::optional<std::pair<std::uint32_t, feed::Prepared>> pending;
  std::mutex busy;
  std::mutex applied_mutex;
  // An update whose swap is done, for the relaunch at exit.
  std::optional<feed::Prepared> applied;

  bool has_applied();
  // A close whose save failed takes its staged update with it.
  void drop_pending(std::uint32_t close_id);
};

namespace action {
struct Check {};
struct Install {
  std::string version;
  std::string digest;
};
struct Backups {};
}  // namespace action
using Action = std::variant<action::Check, action::Install, action::Backups>;
vorn_base::Result<Action> read_action(const vorn_base::json::Value& value);

// One request of the page, after its bridge version.
vorn_base::Result<vorn_base::json::Value> handle(vorn_platform::shell::Shell& shell, const Action& action);
vorn_platform::tasks::Job<vorn_platform::shell::Answer> desktop_update(vorn_platform::tasks::Runtime& runtime,
                                                                       vorn_platform::shell::Shell& shell,
                                                                       std::uint32_t bridge, Action action);

// Whether the session is quiet enough to install: loaded, saved, nothing
// opening, exporting, playing or recording.
vorn_base::Result<void> idle(vorn_platform::shell::Shell& shell);

// The close `close_id` saved: when it carries the pending update, apply it.
vorn_base::Result<void> after_save(vorn_platform::shell::Shell& shell, std::uint32_t close_id);

// Starts the program of the bundle at `app`, handing it this process's id,
// with nothing on its standard streams; automated runs give it a folder
// "reopened" of their own, the same Library and silence.
vorn_base::Result<void> launch(const std::filesystem::path& app, const vorn_desktop::Desktop& desktop);

// At exit: when an update was applied, starts the new version; one that
// cannot start is swapped back, the person told, and the previous version
// started instead.
void restart(vorn_platform::shell::Shell& shell);

}  // namespace vorn_desktop::update
