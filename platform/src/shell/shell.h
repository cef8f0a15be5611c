// The web-view application shell: native windows that each show a page of
// the application's own origin, the menu bar, popups, dialogs and file panels,
// displays, and the run loop the host's hooks are called from.
//
// Threads: `run` owns the calling thread as the main thread. Every hook is
// called on it, and so is the command handler. The other operations may be
// called from any thread: the shell carries them to the main thread, and the
// blocking ones (`popup`, `message`, `open_panel`, `save_panel`) then wait
// there for the user, so they are called from a blocking job of the task
// runtime, never from the main thread itself. Hooks and the command handler
// are set before `run`.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/src/result.h"
#include "platform/src/shell/context.h"
#include "platform/src/shell/dialogs.h"
#include "platform/src/shell/invocation.h"
#include "platform/src/shell/menu.h"
#include "platform/src/shell/states.h"
#include "platform/src/shell/window.h"

namespace vorn_platform::shell {

// What the run loop reports to the host's run event hook.
namespace run_event {
// Files the system hands to the application (its command line, a file opened
// with it).
struct Opened {
  std::vector<std::filesystem::path> paths;
};
// The application is asked to exit: by the user or a signal (no status), or
// by the application itself through `exit` (its status). `hold` keeps it
// running.
struct ExitRequested {
  std::optional<int> status;
  bool held = false;
  void hold() noexcept { held = true; }
};
// The run loop ends with this status.
struct Exit {
  int status = 0;
};
}  // namespace run_event
using RunEvent = std::variant<run_event::Opened, run_event::ExitRequested, run_event::Exit>;

class Shell {
 public:
  virtual ~Shell() = default;

  struct Hooks {
    std::function<vorn_base::Result<void>(Shell&)> setup;
    std::function<void(Window&, const PageLoad&)> page_load;
    std::function<void(Window&, WindowEvent&)> window_event;
    std::function<void(Shell&, RunEvent&)> run_event;
    // Menu ids chosen anywhere in the application; a window's own handler
    // (`Window::on_menu`) hears them too when that window is in front.
    std::function<void(Shell&, std::string_view id)> menu;
    CommandHandler commands;
  };
  Hooks& hooks() noexcept { return hooks_; }
  States& states() noexcept { return states_; }

  // Builds the context's windows marked `created_at_start`, calls the setup
  // hook, and runs until the application exits; gives the exit status.
  virtual int run(Context context) = 0;

  virtual vorn_base::Result<std::shared_ptr<Window>> build_window(const WindowSpec& spec) = 0;
  // Nothing when no window has the label.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  virtual std::vector<std::string> labels() = 0;

  virtual vorn_base::Result<void> set_menu(const MenuSpec& menu) = 0;
  virtual vorn_base::Result<void> set_menu_enabled(std::string_view id, bool enabled) = 0;
  virtual vorn_base::Result<void> set_menu_checked(std::string_view id, bool checked) = 0;
  // Shows a popup menu at a point of a window's content and waits until it is
  // dismissed; gives the chosen item's id, or nothing.
  virtual vorn_base::Result<std::optional<std::string>> popup(std::string_view label,
                                                              const std::vector<MenuEntry>& entries,
                                                              LogicalPosition at) = 0;

  virtual vorn_base::Result<DialogAnswer> message(const MessageDialog& dialog) = 0;
  // Shows the dialog without waiting; `answered` is called on the main thread.
  virtual void message_then(const MessageDialog& dialog, std::function<void(DialogAnswer)> answered) = 0;
  // The chosen files, none when cancelled.
  virtual vorn_base::Result<std::vector<std::filesystem::path>> open_panel(const FilePanel& panel) = 0;
  virtual vorn_base::Result<std::optional<std::filesystem::path>> save_panel(const FilePanel& panel) = 0;
  // A folder to put something in; none when cancelled. The filter is unused.
  virtual vorn_base::Result<std::optional<std::filesystem::path>> folder_panel(const FilePanel& panel) = 0;

  virtual vorn_base::Result<std::vector<Display>> displays() = 0;

  // Ends the run loop with this status, after an exit request the host may hold.
  virtual void exit(int status) = 0;
  // Starts the application again in place of this process.
  virtual void restart() = 0;
  // Runs `job` on the main thread, after what is queued there now.
  virtual void run_on_main(std::function<void()> job) = 0;

 private:
  Hooks hooks_;
  States states_;
};

}  // namespace vorn_platform::shell
