/*
 * Takes the process from its arguments and environment to an exit status. Requests that need no
 * window are answered first; then the data folder is settled and tidied, the session worker
 * started, and the context, task runtime, `Desktop` and maker built before the shell's loop takes
 * over. The order carries meaning: leftovers are swept before the worker starts, and shared state
 * is managed before the loop can fire a hook that looks it up. Most failures on the way end the
 * run through `fatal`, while a missing library or agent endpoint does not.
 */
#include "desktop/src/main/run.h"

#include "desktop/src/legacy_id/legacy_id.h"
#include "desktop/src/update/backup/backup.h"
#include "desktop/src/update/update.h"
#include "desktop/src/version.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "desktop/src/assets.h"
#include "desktop/src/desktop.h"
#include "desktop/src/export/video.h"
#include "desktop/src/library/library.h"
#include "desktop/src/main/handlers.h"
#include "desktop/src/main/inner.h"
#include "desktop/src/main/table.h"
#include "desktop/src/make/maker.h"
#include "instrument-lab/src/render/files.h"
#include "desktop/src/menu/menu.h"
#include "desktop/src/songs/songs.h"
#include "desktop/src/video_out/video_out.h"
#include "native-window/src/export/leftovers.h"
#include "native-window/src/view/instrument_set.h"
#include "native-window/src/view/outputs.h"
#include "native-window/src/view/process.h"
#include "native-window/src/view/library.h"
#include "platform/src/folders.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::main {

namespace shell = vorn_platform::shell;
namespace session = vorn_native_window::session;
using background::Mode;

namespace {

// Only the name counts: a switch set to "0" or to nothing is still on.
bool present(const Environment& env, std::string_view name) { return env.find(name) != env.end(); }

// The view points into `env`, so it holds only while that map and its entry stay unchanged.
std::optional<std::string_view> value(const Environment& env, std::string_view name) {
  const auto found = env.find(name);
  if (found == env.end()) return std::nullopt;
  return found->second;
}

// Prints and returns the failure status; it does not end the process, so the caller must return
// what it gets.
int fatal(std::string_view message, std::optional<std::string_view> error = std::nullopt) {
  std::cerr << message;
  if (error) std::cerr << ": " << *error;
  std::cerr << std::endl;
  return 101;
}

// Carries the context out of the thread. It lives on the stack of the caller, which must therefore
// wait for the thread.
struct Build {
  shell::Context context;
};

void* build_context(void* out) {
  // Linux allows a thread name 15 characters; a longer one would be refused and the thread left
  // without it.
  pthread_setname_np(pthread_self(), "vorn-context");
  static_cast<Build*>(out)->context = inner(placeholder());
  return nullptr;
}

// The context on a thread of its own with `stack` bytes; the caller waits.
vorn_base::Result<shell::Context> context_on_thread(std::size_t stack) {
  // `std::thread` has no way to ask for a stack size, hence the pthread calls. They return their
  // error code instead of setting errno, so that code is what gets turned into text.
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return std::unexpected(std::string(std::strerror(e)));
  Build built;
  pthread_t thread{};
  // A size the system refuses skips the creation, and the attributes are destroyed on either path
  // before the error is looked at.
  int e = pthread_attr_setstacksize(&attr, stack);
  if (e == 0) e = pthread_create(&thread, &attr, build_context, &built);
  pthread_attr_destroy(&attr);
  if (e != 0) return std::unexpected(std::string(std::strerror(e)));
  // The join has to come before `built` is read: until then the other thread may still be writing
  // to it.
  pthread_join(thread, nullptr);
  return std::move(built.context);
}

}  // namespace

// Draws the run's settings from the environment alone. The automation switches count only together
// with VORN_DESKTOP_QA_DIR, since `autorun` is read inside that branch and the later ones depend
// on it.
Choices choose(const Environment& env, bool qa_bundle) {
  Choices c;
  if (auto qa = value(env, "VORN_DESKTOP_QA_DIR")) {
    c.qa_dir = std::filesystem::path(std::string(*qa));
    c.autorun = present(env, "VORN_DESKTOP_QA_AUTORUN");
    c.focus_switch = present(env, "VORN_DESKTOP_QA_FOCUS");
  }
  c.qa_bundle = qa_bundle;
  // Read again outside the branch above, because this switch decides the window mode even without
  // a QA folder. It also wins over the others: a QA folder with autorun gives
  // `BehindClickThrough`, but with focus added `Front`.
  const bool focus = present(env, "VORN_DESKTOP_QA_FOCUS");
  if (focus) {
    c.mode = Mode::Front;
  } else if (c.qa_dir) {
    c.mode = c.autorun ? Mode::BehindClickThrough : Mode::Behind;
  } else {
    c.mode = qa_bundle ? Mode::Behind : Mode::Front;
  }
  if (c.autorun) {
    c.restart_switch = present(env, "VORN_DESKTOP_QA_RESTART");
    if (auto mode = value(env, "VORN_DESKTOP_QA_CLOSE")) c.qa_close = std::string(*mode);
    // The first match wins, so a soak run that also films gets 360 seconds, not 900. The figure
    // becomes the session's capture length; without autorun it keeps its default.
    if (c.qa_close == "soak") {
      c.automation_seconds = 360;
    } else if (present(env, "VORN_DESKTOP_QA_FILM")) {
      c.automation_seconds = 900;
    } else if (present(env, "VORN_DESKTOP_QA_SCENES") || present(env, "VORN_DESKTOP_QA_MAKE")) {
      c.automation_seconds = 180;
    } else {
      c.automation_seconds = 90;
    }
  }
  c.silent = present(env, "VORN_DESKTOP_SILENT");
  // Only the exact text "1" switches this on; "true" or an empty value does not.
  c.pro = value(env, "VORN_PRO") == std::optional<std::string_view>("1");
  return c;
}

namespace {

// An explicit folder wins over the QA one. An empty path as the answer means that nothing was
// chosen and the default applies.
std::filesystem::path chosen_data_folder(const Environment& env, const std::optional<std::filesystem::path>& qa_dir) {
  // An empty choice would put songs wherever the process happens to run.
  if (auto chosen = value(env, "VORN_DESKTOP_DATA_DIR"); chosen && !chosen->empty()) {
    return std::filesystem::path(std::string(*chosen));
  }
  if (qa_dir) return *qa_dir / "session-data";
  return {};
}

}  // namespace

vorn_base::Result<std::filesystem::path> data_folder(const Environment& env,
                                                     const std::optional<std::filesystem::path>& qa_dir) {
  std::filesystem::path folder = chosen_data_folder(env, qa_dir);
  if (folder.empty()) {
    // HOME is needed for the default even when XDG_DATA_HOME is set; without it the run has no
    // data folder and ends.
    const auto home = value(env, "HOME");
    if (!home || home->empty()) return std::unexpected(std::string(text::no_data_folder));
    folder = vorn_platform::data_home(std::string(*home), value(env, "XDG_DATA_HOME")) / "VORN";
  }
  // Taken against the folder the program started in, once: a relative
  // folder would otherwise mean another place to whatever resolves it
  // later, such as the links an export makes to the takes.
  std::error_code error;
  std::filesystem::path whole = std::filesystem::absolute(folder, error);
  // If the working folder cannot be read, the path is kept as given and start-up goes on.
  return error ? folder : whole;
}

std::string main_address(const Choices& c) {
  // The QA folder alone picks the test address; a QA bundle without one opens the ordinary page.
  std::string url = c.qa_dir ? "index.html?scene=ink&desktop=1&test=1&welcome=0&strip=1" : "index.html?desktop=1&strip=1";
  // Both addresses above already carry a query, so the result is for example
  // "index.html?desktop=1&strip=1&pro=1". The other form serves an address without one.
  if (c.pro) url += url.find('?') == std::string::npos ? "?pro=1" : "&pro=1";
  return url;
}

namespace {

// Data kept under the former identifier is copied once, for the installed
// app only: a chosen data folder, a QA run or bundle, or a bundle that does
// not declare the current identifier has nothing to do with that data.
void migrate_legacy_data(const Environment& environment, const Choices& choices,
                         const std::filesystem::path& executable, const std::filesystem::path& data) {
  // A missing HOME becomes an empty text, and `applies` is left to judge it with the rest.
  const auto home = environment.find("HOME");
  const std::string_view home_text = home == environment.end() ? std::string_view() : std::string_view(home->second);
  if (!legacy_id::applies(environment.contains("VORN_DESKTOP_DATA_DIR"), choices.qa_dir.has_value(), choices.qa_bundle,
                          executable, home_text))
    return;
  const auto report = legacy_id::migrate(std::filesystem::path(home_text) / "Library",
                                         data / std::string(legacy_id::marker_name), legacy_id::old_identifier,
                                         legacy_id::new_identifier);
  if (report) std::cerr << "VORN moved from " << legacy_id::old_identifier << ": " << report->debug() << "\n" << std::flush;
}

}  // namespace

int run(shell::Shell& shell, const Environment& given, const std::vector<std::string>& arguments,
        const std::filesystem::path& executable, const Seams& seams) {
  // Answered before the environment or the disk is touched, so it works without a data folder and
  // starts no session.
  for (const std::string& a : arguments) {
    if (a == "--bridge-version") {
      std::cout << "VORN-DESKTOP-PROTOCOL:" << bridge_version << "\n" << std::flush;
      return 0;
    }
  }
  Environment environment = given;
  // The wait comes before any step below that opens the data folder, and the later steps read this
  // same copy of the environment.
  update::wait_for_parent(environment, seams.parent_wait);
  // The Library's snapshot and restore run instead of the app.
  const auto backup = update::backup::cli(arguments, environment, app_version, std::cout);
  // A failed backup command ends with 1 and a finished one with 0. Any other outcome means none
  // was asked for, and the application starts.
  if (const auto* failed = std::get_if<update::backup::Failed>(&backup)) {
    std::cerr << "VORN backup failed. " << failed->message << "\n" << std::flush;
    return 1;
  }
  if (std::holds_alternative<update::backup::Done>(backup)) return 0;
  const auto root = assets::frontend_root([&] { return vorn_base::Result<std::filesystem::path>(executable); });
  vorn_native_window::view::synthesized_pianos_only();
  const Choices choices = choose(environment, in_qa_bundle(executable));
  auto data = data_folder(environment, choices.qa_dir);
  if (!data) return fatal(data.error());
  // Has to run before the songs and the library open the folder, so that they find what was
  // copied.
  migrate_legacy_data(environment, choices, executable, *data);

  auto songs = songs::State::start(*data);
  // No other run of this Library is alive now: what killed snapshots and
  // restores of it left is nobody's.
  update::backup::clear_killed_copies(*data);
  std::optional<vorn_native_window::view::library::Service> library = library::start(*data);
  // What exports killed in an earlier run left beside their destinations.
  vorn_native_window::exports::leftovers::sweep(*data);

  session::Start start;
  start.score.tempo = 120.0;
  start.score.beats_per_bar = 4.0;
  start.data_dir = *data;
  start.hard_mute = choices.silent;
  // Only an ordinary run sounds from the start: automation runs, in either
  // of their forms, stay quiet until something asks for sound.
  start.audible = !choices.silent && !choices.qa_dir && !choices.qa_bundle;
  start.capture_seconds = choices.automation_seconds;
  // `start` is moved into the worker further down, so what the desktop needs from it, here the
  // instruments and below the device layer, is taken out first.
  const auto instruments = vorn_native_window::view::instrument_set(start);
  // The output chooser lists the devices of the very layer the session opens.
  if (!start.device.layer) start.device.layer = vorn_native_window::view::system_layer();
  auto device_layer = start.device.layer;
  // The page reads the catalog the session's library keeps.
  std::optional<vorn_native_window::view::library::Catalog> catalog;
  if (library) {
    // The catalog is taken before `hand_to`, which consumes the service. If the library did not
    // start, the run goes on without a catalog.
    catalog = library->catalog();
    std::move(*library).hand_to(start);
  }
  if (songs) start.songs = songs->published();
  auto worker = seams.spawn(std::move(start));
  if (!worker) return fatal(text::worker_failed, worker.error());
  // Live song tools are a convenience: without them the application runs.
  std::optional<agent_song::Endpoint> endpoint;
  // Needs the worker's handle, so it can only follow the spawn.
  if (auto started = seams.agent(*data, worker->handle(), songs, seams.clock)) {
    endpoint.emplace(std::move(*started));
  } else {
    std::cerr << text::live_song_controls << started.error() << std::endl;
  }

  auto context = context_on_thread(seams.stack);
  if (!context) return fatal(text::no_thread, context.error());
  auto frontend = assets::FrontendAssets::open(root);
  if (!frontend) return fatal(text::frontend_missing, frontend.error());
  context->assets = std::make_unique<assets::FrontendAssets>(std::move(*frontend));
  // Relies on `inner` placing the main window first.
  shell::WindowSpec& main = context->windows.at(0);
  main.url = main_address(choices);
  if (choices.qa_dir) {
    main.focused = false;
    main.private_browsing = true;
  }
  // In the background modes the window starts hidden and without focus; the setup hook later
  // passes it to `background::keep_behind`.
  if (choices.mode != Mode::Front) {
    main.visible = false;
    main.focused = false;
    // Our form of staying out of the dock: no taskbar or pager entry.
    main.skip_taskbar = true;
  }

  // The runtime posts work to the main thread through a reference to the shell, which must
  // therefore outlive it.
  auto runtime = std::make_shared<vorn_platform::tasks::Runtime>(
      2, [&shell](std::function<void()> job) { shell.run_on_main(std::move(job)); }, seams.clock);
  // The handle is taken here, while the local worker is still whole; a few lines down the worker
  // moves into `Desktop`, where the exit steps collect it to join it.
  auto desktop = std::make_shared<Desktop>(worker->handle(), *data);
  desktop->qa_dir = choices.qa_dir;
  desktop->qa_close = choices.qa_close;
  desktop->instruments = instruments;
  if (catalog) desktop->catalog = std::move(*catalog);
  desktop->autorun = choices.autorun;
  desktop->focus_switch = choices.focus_switch;
  desktop->restart_switch = choices.restart_switch;
  desktop->runtime = runtime;
  desktop->device_layer = std::move(device_layer);
  {
    std::lock_guard lock(desktop->worker_mutex);
    desktop->worker = std::make_unique<vorn_native_window::session::Worker>(std::move(*worker));
  }
  // The maker writes where the running library reads.
  make::Setup making;
  making.paths = vorn_native_window::view::library::folders(*data);
  making.samples = vorn_instrument_lab::render::default_samples();
  making.library = desktop->catalog;
  auto maker = make::Maker::start(std::move(making));
  if (!maker) return fatal(make::worker_fails, maker.error());
  desktop->maker = std::move(*maker);
  // Managed before the loop starts, because the hooks treat a missing state as a broken invariant.
  shell.states().manage(songs);
  shell.states().manage(std::make_shared<update::State>(executable, environment, seams.publisher, seams.alert));
  shell.states().manage(std::make_shared<exports::video::Films>());
  shell.states().manage(std::make_shared<video_out::Output>());
  shell.states().manage(desktop);
  install(shell, runtime);
  install_hooks(shell, choices.mode, std::move(endpoint));
  auto set_up = std::make_shared<std::atomic<bool>>(false);
  // Replaces the setup hook that `install_hooks` has just registered and calls the same `setup` at
  // its end. In the opposite order this version would be overwritten, with no menu built and the
  // flag never set. A menu that cannot be built does not stop the start.
  shell.hooks().setup = [mode = choices.mode, set_up, desktop](shell::Shell& s) -> vorn_base::Result<void> {
    set_up->store(true);
    if (auto built = menu::build(s, "VORN")) desktop->menu = *built;
    return setup(s, mode);
  };
  if (seams.started) seams.started(shell);

  const int status = shell.run(std::move(*context));
  // If the flag is still false, the loop ended before the setup hook ran, so the shell's own
  // status is set aside for a fatal message.
  if (!set_up->load()) return fatal(text::shell_failed, "its windows could not be built");
  runtime.reset();
  // A QA verdict other than zero replaces the shell's status; zero leaves that status to stand.
  if (const auto qa = desktop->qa_exit_status.load(); qa != 0) return qa;
  return status;
}

}  // namespace vorn_desktop::main
