// The close flow: no close of the main window, quit or restart happens at
// once. The page is asked to finish what it is doing, the song list is let
// go, the session writes its closing save, and only then is the request
// carried out; when a step fails the user (or, in an unattended automation
// run, the run itself) decides to retry, keep the application open, or close
// and lose what is unsaved.
//
// The phases live in the session's shared lifecycle; this module keeps no
// state of its own. Every step carries the attempt number it belongs to, and
// the lifecycle ignores a step of any other attempt, which is how late
// answers of an abandoned attempt do nothing.
//
// Threads: every operation may run on any thread (the window and run-loop
// handlers and the page's synchronous commands on the main thread, the waits
// on the runtime's blocking pool, the dialog's answer on the main thread).
// None of them waits beyond a short lock: the three waits (the page's
// acknowledgement, the song list, the save's answer) each run as a blocking
// task that nobody joins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "native-window/src/view/lifecycle.h"
#include "platform/src/shell/shell.h"

namespace vorn_desktop::closing {

namespace text {
inline constexpr std::string_view page_timed_out =
    "The interface did not finish its pending actions. VORN is still open; keep it open to review your changes, or "
    "retry closing.";
inline constexpr std::string_view song_opening =
    "A song is still opening, so VORN could not save yet. VORN is still open; retry closing in a moment.";
inline constexpr std::string_view save_incomplete = "The save did not complete. VORN is still open.";
inline constexpr std::string_view unknown_decision = "Unknown close decision.";
inline constexpr std::string_view dialog_title = "VORN couldn\u2019t save your session";
inline constexpr std::string_view dialog_tail =
    "\n\nYour session is still open. Retry saving, keep VORN open, or close and discard unsaved changes.";
inline constexpr std::string_view retry_button = "Retry save";
inline constexpr std::string_view discard_button = "Close without saving";
inline constexpr std::string_view keep_button = "Keep open";
inline constexpr std::string_view unattended = "VORN QA: the closing save failed after the workflow finished: ";
}  // namespace text

// The file the close steps are traced to in automation runs.
inline constexpr std::string_view trace_file = "close-events.jsonl";
// The song list is looked at this often, and given up on once more whole
// seconds than this have passed.
inline constexpr std::chrono::milliseconds song_list_poll{10};
inline constexpr std::int64_t song_list_seconds = 64;
inline constexpr std::chrono::seconds save_wait{10};
// The automation close mode that still shows the failure dialog.
inline constexpr std::string_view failure_ui = "failure-ui";

void begin(vorn_platform::shell::Shell& shell, std::uint32_t attempt);
// The page's acknowledgement of `attempt`.
void ready(vorn_platform::shell::Shell& shell, std::uint32_t attempt);
void save_closing(vorn_platform::shell::Shell& shell, std::uint32_t attempt);
// `stage` is the phase the step expects: preparing before the save, saving
// for the save itself.
void failed(vorn_platform::shell::Shell& shell, std::uint32_t attempt, vorn_native_window::view::lifecycle::Phase stage,
            std::string reason);
// "retry", "discard" or "keepOpen".
vorn_base::Result<void> decide(vorn_platform::shell::Shell& shell, std::string_view word);
void carry_out(vorn_platform::shell::Shell& shell, vorn_native_window::view::lifecycle::Intent intent);
// Brings the main window back into view without focusing it.
void reveal(vorn_platform::shell::Shell& shell);
// Appends one record to the trace in automation runs.
void trace(vorn_platform::shell::Shell& shell, std::string_view stage,
           std::optional<std::string_view> error = std::nullopt);

// A close asked for with `intent`: a new attempt begins the flow, one already
// pending takes the stronger intent, and one already allowed is carried out.
void request(vorn_platform::shell::Shell& shell, vorn_native_window::view::lifecycle::Intent intent);

}  // namespace vorn_desktop::closing
