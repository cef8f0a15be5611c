/*
 * Turns the shell's callbacks into actions on the session and on the closing flow. Window events
 * are routed by label to the panels or to the main window's handling, and a request to close or
 * quit is held while the closing flow runs. When the run loop exits, the agent endpoint goes
 * first, then the session worker is joined, the QA report is written and an update may restart the
 * application. State is looked up from the shell, so `Desktop` and the song list must be managed
 * before a hook that needs them fires.
 */
#include "desktop/src/main/handlers.h"

#include <array>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/src/invariant.h"
#include "base/src/json.h"
#include "desktop/src/closing/closing.h"
#include "desktop/src/desktop.h"
#include "desktop/src/panels/panels.h"
#include "desktop/src/panels/window.h"
#include "desktop/src/qa/commands.h"
#include "desktop/src/qa/injection.h"
#include "desktop/src/songs/songs.h"
#include "desktop/src/update/update.h"
#include "native-window/src/session/worker.h"
#include "native-window/src/view/capture.h"

namespace vorn_desktop::main {

namespace shell = vorn_platform::shell;
namespace json = vorn_base::json;
namespace life = vorn_native_window::view::lifecycle;
namespace command = vorn_native_window::session::command;

namespace {

// The returned shared pointer keeps the state alive for as long as the hook uses it. State that
// was not managed is a broken start-up order, not an error to handle.
template <class T>
std::shared_ptr<T> managed(shell::Shell& shell) {
  auto found = shell.states().get<T>();
  VORN_INVARIANT(found.has_value(), "a shell hook runs without its managed state");
  return std::move(*found);
}

bool is_drag(const shell::WindowEvent& event) {
  return std::holds_alternative<shell::window_event::DragEntered>(event) ||
         std::holds_alternative<shell::window_event::DragOver>(event) ||
         std::holds_alternative<shell::window_event::DragDropped>(event) ||
         std::holds_alternative<shell::window_event::DragLeft>(event);
}

void panel_event(shell::Shell& shell, Desktop& desktop, shell::Window& window, const shell::WindowEvent& event) {
  (void)panels::desktop_window_event(shell, desktop, *managed<songs::State>(shell), window, event);
}

// Null stands for a session without a host, so a report can tell that apart from a host with zero
// held voices.
json::Value held_or_null(const vorn_native_window::session::Status& status) {
  return status.host ? json::Value(status.host->held_voices) : json::Value();
}

// What a real loss of focus did to held notes, a moment later, for the QA
// runner: the thread reads snapshots of its own handle and writes one file.
void focus_probe(vorn_native_window::session::Handle handle, std::filesystem::path qa_dir, std::uint64_t before) {
  try {
    // The thread is detached and may outlast the event that started it, so it captures copies and
    // refers to neither the shell nor `Desktop`.
    std::thread([handle = std::move(handle), qa_dir = std::move(qa_dir), before] {
      std::this_thread::sleep_for(focus_wait);
      const auto after = handle.snapshot();
      json::Value record = json::Value::object();
      record["nativeFocusLoss"] = true;
      record["beforeHeld"] = before;
      record["afterHeld"] = held_or_null(after);
      record["error"] = after.error ? json::Value(*after.error) : json::Value();
      (void)write_result(qa_dir, focus_file, record);
    }).detach();
  } catch (const std::system_error&) {
    VORN_UNREACHABLE("failed to spawn thread");
  }
}

// The main window (or any window that is neither a panel nor the video out).
void main_event(shell::Shell& shell, Desktop& desktop, shell::Window& window, shell::WindowEvent& event) {
  // Drags return here, before the close and focus handling below.
  if (is_drag(event)) {
    panels::desktop_file_drag(desktop, *managed<songs::State>(shell), window, event, true);
    return;
  }
  auto* close = std::get_if<shell::window_event::CloseRequested>(&event);
  // A close request outside the closing phase is held, so the window stays while the closing flow
  // runs. A request that comes once that phase has begun is not held and falls through to the
  // steps below.
  if (close != nullptr && !life::closing(desktop.lifecycle().phase())) {
    close->hold();
    closing::request(shell, life::Intent::Window);
    return;
  }
  if (close != nullptr || std::holds_alternative<shell::window_event::Destroyed>(event)) {
    // A workflow with no close mode ends the run at its own word: no close
    // flow ran, so the close trace stays empty.
    if (!desktop.qa_finished.load() || desktop.qa_close) closing::trace(shell, "window-closing");
    // The panels and the video output go with the main window. A label that is neither, "main"
    // included, is passed over.
    for (const std::string& label : shell.labels()) {
      if (label != "video-out" && !panels::name_of(label)) continue;
      if (auto other = shell.window(label)) (void)other->close();
    }
    desktop.handle.close();
    return;
  }
  if (const auto* focus = std::get_if<shell::window_event::Focused>(&event); focus != nullptr && !focus->focused) {
    // The count must be read before `release_player`, or the probe would have no figure from
    // before the release to compare with the one it reads later.
    const auto before = desktop.handle.snapshot();
    // A key let go while another window has the focus is not reported to this one, so a held note
    // could otherwise go on sounding.
    desktop.handle.release_player();
    if (desktop.qa_dir && before.host && before.host->held_voices > 0) {
      focus_probe(desktop.handle, *desktop.qa_dir, before.host->held_voices);
    }
  }
}

std::string errno_text(int error) { return std::strerror(error); }

// The capture as "native.wav": truncated or created, through a buffer of
// 8192 bytes.
vorn_base::Result<void> write_capture(const std::filesystem::path& file, const vorn_native_window::session::Joined& j) {
  std::ofstream out;
  std::array<char, 8192> buffer{};
  // The buffer is set before the open because a file stream may ignore one that is set afterwards.
  out.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  // Cleared so that a value left by an earlier call is not reported as the reason for a failed
  // open. If the open fails without setting it, EIO stands in.
  errno = 0;
  out.open(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected("Cannot create " + file.string() + ": " + errno_text(errno != 0 ? errno : EIO));
  if (auto wrote = vorn_native_window::view::capture_wav(out, j.capture, j.sample_rate); !wrote) {
    return std::unexpected(std::move(wrote).error());
  }
  // Closing flushes what is still in the buffer, so a full disk may show up only here. The
  // destructor would close the file too, but could not report that.
  out.close();
  if (!out) return std::unexpected("Cannot write " + file.string() + ": " + errno_text(errno != 0 ? errno : EIO));
  return {};
}

// Requires `qa_dir` to be set, as it is dereferenced unchecked. A failed join gives a report that
// holds only the error, with no capture; otherwise the worker's report is completed and the
// capture written beside it.
void write_report(const Desktop& desktop, vorn_native_window::session::Joined joined) {
  const std::filesystem::path& qa = *desktop.qa_dir;
  json::Value report;
  if (!joined.report) {
    report = json::Value::object();
    report["error"] = joined.report.error();
  } else {
    report = std::move(*joined.report);
    // The report and its `window` entry are made objects first, so that the nested key below has
    // somewhere to go.
    if (!json::is_object(report)) report = json::Value::object();
    if (!json::find_object(report, "window")) report["window"] = json::Value::object();
    report["window"]["controlThreadJoined"] = joined.confirmed;
    if (auto wrote = write_capture(qa / capture_file, joined); !wrote) {
      // `qaCaptureError` takes the export's failure in any case, while `error` takes it only when
      // empty, so an earlier cause is not overwritten.
      report["success"] = false;
      report["qaCaptureError"] = wrote.error();
      const auto* error = json::find(report, "error");
      if (error == nullptr || json::is_null(*error)) report["error"] = "QA WAV export: " + wrote.error();
    }
  }
  // Looked up afresh, since a failed capture may just have filled it in.
  const auto* error = json::find(report, "error");
  const bool failed = error != nullptr && !json::is_null(*error);
  std::error_code ignored;
  // With the restart switch on, the first failing report goes to "native-before-restart.json". A
  // second failing one finds that file and goes to "native.json", as does a report without an
  // error or from a run without the switch.
  const bool first = !std::filesystem::exists(qa / report_before_restart, ignored);
  const auto name = desktop.restart_switch && failed && first ? report_before_restart : report_file;
  std::ofstream out(qa / name, std::ios::binary | std::ios::trunc);
  out << json::dump_pretty(report);
  if (auto told = tell_refusals(qa, report); !told) std::fprintf(stderr, "VORN QA: %s\n", told.error().c_str());
}

void exit_steps(shell::Shell& shell, Desktop& desktop, std::optional<agent_song::Endpoint>& endpoint) {
  // Live song calls stop before the session they reach goes away.
  endpoint.reset();
  // The slot hands its worker over once, so a second pass finds it empty and neither joins nor
  // writes a report again.
  if (auto worker = desktop.take_worker()) {
    auto joined = worker->join();
    if (desktop.qa_dir) write_report(desktop, std::move(joined));
  }
  // An applied update starts the new version once the session has ended,
  // also when the worker slot was already empty.
  update::restart(shell);
}

}  // namespace

// A missing main window is not an error: there is then nothing to place, and start-up goes on.
vorn_base::Result<void> setup(shell::Shell& shell, background::Mode mode) {
  if (auto main = shell.window("main")) background::keep_behind(*main, mode);
  return {};
}

void page_load(shell::Shell& shell, shell::Window& window, const shell::PageLoad& load) {
  if (window.label() != "main") return;
  const auto desktop = managed<Desktop>(shell);
  // The page being replaced can no longer send a key release or a stop, so its notes, its pending
  // loop load and the transport are ended for it.
  if (load.phase == shell::PageLoad::Phase::started) {
    desktop->handle.release_player();
    (void)desktop->handle.cancel_loop_load(std::nullopt);
    desktop->handle.send(command::Stop{});
    managed<songs::State>(shell)->reconcile_after_reload();
    return;
  }
  // Called in ordinary runs as well: nothing here checks for a QA run.
  qa::inject(window, *desktop);
}

// Events of the video output are dropped before any state is looked up, so its close is never
// held. What is neither that nor a panel gets the main window's handling.
void window_event(shell::Shell& shell, shell::Window& window, shell::WindowEvent& event) {
  const std::string& label = window.label();
  if (label == "video-out") return;
  const auto desktop = managed<Desktop>(shell);
  if (panels::name_of(label)) {
    panel_event(shell, *desktop, window, event);
    return;
  }
  main_event(shell, *desktop, window, event);
}

namespace {

void run_event_owning(shell::Shell& shell, shell::RunEvent& event, std::optional<agent_song::Endpoint>& endpoint) {
  // The song list sees each event first, so on Exit it still runs before the session is joined.
  songs::run_event(shell, event);
  if (auto* asked = std::get_if<shell::run_event::ExitRequested>(&event)) {
    // An exit that already carries a status is let through. One without a status is held and
    // becomes a quit request, unless closing is already under way.
    if (asked->status) return;
    const auto desktop = managed<Desktop>(shell);
    if (life::closing(desktop->lifecycle().phase())) return;
    asked->hold();
    closing::request(shell, life::Intent::Quit);
    return;
  }
  if (std::holds_alternative<shell::run_event::Exit>(event)) exit_steps(shell, *managed<Desktop>(shell), endpoint);
}

}  // namespace

// Passes an empty endpoint, so the exit steps have none to drop and the rest runs as usual.
void run_event(shell::Shell& shell, shell::RunEvent& event) {
  std::optional<agent_song::Endpoint> none;
  run_event_owning(shell, event, none);
}

void install_hooks(shell::Shell& shell, background::Mode mode, std::optional<agent_song::Endpoint> endpoint) {
  auto& hooks = shell.hooks();
  hooks.setup = [mode](shell::Shell& s) { return setup(s, mode); };
  // The shell is captured by reference here and in the next hook, so it has to outlive both.
  hooks.page_load = [&shell](shell::Window& w, const shell::PageLoad& load) { page_load(shell, w, load); };
  hooks.window_event = [&shell](shell::Window& w, shell::WindowEvent& e) { window_event(shell, w, e); };
  // The hook is copyable; its copies share the one endpoint.
  auto owned = std::make_shared<std::optional<agent_song::Endpoint>>(std::move(endpoint));
  hooks.run_event = [owned](shell::Shell& s, shell::RunEvent& e) { run_event_owning(s, e, *owned); };
  hooks.menu = [](shell::Shell& s, std::string_view id) { menu::on_event(s, id); };
}

}  // namespace vorn_desktop::main
