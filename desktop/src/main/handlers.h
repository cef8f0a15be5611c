// The shell's hooks that start-up registers: the setup hook, the page-load
// and window event handlers, and the run-loop handler with the exit steps.
// They keep no state of their own: everything they act on is the managed
// `Desktop`, the song list and the session.
//
// Threads: all of them run on the main thread. The exit steps block it while
// the session thread is joined (bounded by the session's join limit).
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/src/result.h"
#include "desktop/src/agent_song/endpoint.h"
#include "desktop/src/background.h"
#include "platform/src/shell/shell.h"

namespace vorn_desktop::main {

// The report files of an automation run.
inline constexpr std::string_view report_file = "native.json";
inline constexpr std::string_view report_before_restart = "native-before-restart.json";
inline constexpr std::string_view capture_file = "native.wav";
// What a loss of focus did to held notes, written this long after it.
inline constexpr std::string_view focus_file = "focus.json";
inline constexpr std::chrono::milliseconds focus_wait{250};

// Puts the main window behind the others for the background modes.
vorn_base::Result<void> setup(vorn_platform::shell::Shell& shell, background::Mode mode);

// A reload of the main page leaves no note held, no load pending and the
// transport stopped; a finished load of the main page in a QA run gets the
// harness's scripts.
void page_load(vorn_platform::shell::Shell& shell, vorn_platform::shell::Window& window,
               const vorn_platform::shell::PageLoad& load);

void window_event(vorn_platform::shell::Shell& shell, vorn_platform::shell::Window& window,
                  vorn_platform::shell::WindowEvent& event);

void run_event(vorn_platform::shell::Shell& shell, vorn_platform::shell::RunEvent& event);

// Registers the four hooks. The run-loop hook owns the agent endpoint, when
// it started, and drops it first among the exit steps.
void install_hooks(vorn_platform::shell::Shell& shell, background::Mode mode,
                   std::optional<agent_song::Endpoint> endpoint = std::nullopt);

}  // namespace vorn_desktop::main
