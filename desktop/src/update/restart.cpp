// The relaunch at exit after an applied update.
#include <unistd.h>

#include <iostream>
#include <system_error>

#include "base/src/os_error.h"
#include "desktop/src/desktop.h"
#include "desktop/src/settings/settings.h"
#include "desktop/src/update/backup/backup.h"
#include "desktop/src/update/update.h"

namespace vorn_desktop::update {

namespace fs = std::filesystem;
namespace process = vorn_platform::process;

namespace {

constexpr std::string_view alert_title = "VORN could not restart after updating";

// Tells the person, and returns only once they closed the alert: the
// previous version started after it would otherwise give up waiting for
// this process while the alert holds it open.
void alert(const State& state, const Desktop& desktop) {
  settings::OptionalPath home;
  if (const auto it = state.environment.find("HOME"); it != state.environment.end()) home = fs::path(it->second);
  const std::string message =
      "The old app and your songs are preserved in " +
      settings::display(desktop.data_dir.parent_path() / std::string(backup::backups_folder), home) + ".";
  // Without a program to run, the same words go to standard error and the call returns at once.
  if (::access(state.alert_program.c_str(), X_OK) != 0) {
    std::cerr << alert_title << "\n" << message << "\n" << std::flush;
    return;
  }
  process::Command shown;
  shown.program = state.alert_program;
  // --no-markup has zenity show the text as it is, so a & or < in a folder's name does not count
  // as markup.
  shown.args = {"--error", "--no-markup", "--title", std::string(alert_title), "--text", message};
  shown.out = process::Stream::discard;
  shown.err = process::Stream::discard;
  (void)process::run(shown, std::chrono::hours(24));
}

}  // namespace

vorn_base::Result<void> launch(const fs::path& app, const Desktop& desktop) {
  process::Command program;
  program.program = app / "Contents" / "MacOS" / "vorn-desktop";
  // The started program reads this id in wait_for_parent and holds its start-up while its parent
  // still has it.
  program.env.emplace_back("VORN_REPLACING_PID", std::to_string(::getpid()));
  if (desktop.qa_dir) {
    const fs::path reopened = *desktop.qa_dir / "reopened";
    std::error_code ec;
    // A folder that is there already is no error, so the second launch that restart may make
    // passes here too.
    fs::create_directories(reopened, ec);
    if (ec) return std::unexpected(vorn_base::os_error_text(ec.value()));
    program.env.emplace_back("VORN_DESKTOP_QA_DIR", reopened.string());
    program.env.emplace_back("VORN_DESKTOP_DATA_DIR", desktop.data_dir.string());
    program.env.emplace_back("VORN_DESKTOP_SILENT", "1");
    program.env.emplace_back("VORN_UPDATE_FIXTURE", std::nullopt);
  }
  auto started = process::start(program);
  if (!started) return std::unexpected(started.error());
  return {};
}

// The record is moved out and cleared under the lock, so a second call finds nothing and returns;
// the launches and the alert then run without the mutex. A launch that works ends the call there.
void restart(vorn_platform::shell::Shell& shell) {
  auto state = shell.states().get<State>();
  auto desktop = shell.states().get<Desktop>();
  if (!state || !desktop) return;
  std::optional<feed::Prepared> record;
  {
    std::lock_guard lock((*state)->applied_mutex);
    if (!(*state)->applied) return;
    record.emplace(std::move(*(*state)->applied));
    (*state)->applied.reset();
  }
  if (launch(record->app, **desktop)) return;
  // The new version cannot start: the previous one goes back in its place.
  const bool swapped_back = exchange(record->staged(), record->app).has_value();
  if (!(*desktop)->qa_dir) alert(**state, **desktop);
  // If the swap back failed, the app's name still leads to the version that would not start, so
  // nothing is launched.
  if (swapped_back) (void)launch(record->app, **desktop);
}

}  // namespace vorn_desktop::update
