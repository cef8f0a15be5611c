// The page messages that wait for an answer: the output device, the test
// sound, edits, drum and rack changes, recall, captures, peaks, sound fields,
// arrangement loads and the library catalog. Each route checks its own
// fields and admission, asks the session through its `Handle` request, and
// awaits the answer on a blocking thread of the task runtime (the waiters);
// the page gets the reply record, null, or the sentence that refused it.
//
// `route` runs after the dispatcher's frame (version, close gate, session
// failure); it is meant for a message `routed` says it answers.
//
// Threads: a route runs as a task of the runtime and never blocks one of its
// workers; each wait holds one blocking thread for at most its kind's limit.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/src/result.h"
#include "desktop-protocol/src/message/message.h"
#include "desktop/src/desktop.h"
#include "desktop/src/outputs/chooser.h"
#include "desktop/src/songs/songs.h"
#include "desktop/src/waiters/waiters.h"
#include "native-window/src/view/recall.h"
#include "native-window/src/view/outputs.h"
#include "platform/src/shell/dialogs.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::routes {

namespace text {
inline constexpr std::string_view invalid_device = vorn_native_window::view::invalid_output_identity;
inline constexpr std::string_view invalid_buffer = "Choose a buffer of 128, 256, 512 or 1024.";
inline constexpr std::string_view edit_loading = "Your session is still loading. Try that edit again.";
inline constexpr std::string_view change_loading = "Your session is still loading. Try again in a moment.";
inline constexpr std::string_view recall_loading = "Your session is still loading. Try Recall again.";
inline constexpr std::string_view capture_loading = "Your session is still loading. Try capturing again.";
inline constexpr std::string_view live_pad = "A live pad is a drumHit, not an edit.";
inline constexpr std::string_view unopenable = "That file can't be opened.";
inline constexpr std::string_view invalid_take = "Invalid audio take.";
inline constexpr std::string_view no_music_owner = "The native music owner is unavailable.";
inline constexpr std::string_view no_library = "This build has no instrument library.";
}  // namespace text

// The longest sample path a pad takes and the longest device identity, in bytes.
inline constexpr std::size_t longest_sample_path = 4096;
inline constexpr std::size_t longest_device_id = 1024;

// Answers turned into page records by other parts of the desktop. A route
// whose conversion is not given is declined as an unknown message is.
struct Conversions {
  waiters::Convert<vorn_native_window::session::NoteActionResult, vorn_desktop_protocol::EditReceipt> edit_receipt;
  waiters::Convert<vorn_native_window::view::sound::SoundView, vorn_desktop_protocol::sound::SoundDescription>
      sound_description;
};

// What a route reaches besides its message.
struct Context {
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<const songs::State> songs;
  vorn_platform::tasks::Runtime* runtime = nullptr;
  // None when this run has no output chooser: "chooseOutput" is declined.
  std::shared_ptr<const outputs::Chooser> chooser;
  Conversions conversions;
  // The shell the recalled phrase's save dialog is shown through; without
  // one a MIDI save is declined.
  vorn_platform::shell::Shell* shell = nullptr;
};

// True for the fifteen kinds whose answer `route` gives.
bool routed(const vorn_desktop_protocol::Message& message) noexcept;

// The page's answer to one routed message: its reply record, none (the page
// reads null), or the sentence.
vorn_platform::tasks::Job<waiters::Reply> route(Context context, vorn_desktop_protocol::Message message);

// The readiness the edit routes ask: the session ready and its stored
// session loaded.
bool ready(const Desktop& desktop);

// The save panel of a recalled phrase, attached to the main window when it
// is there.
vorn_platform::shell::FilePanel recall_midi_panel(vorn_platform::shell::Shell& shell);

// The save step of a recalled phrase: shows the panel, writes the phrase at
// the chosen path, and does nothing when the user cancels.
using RecallMidiSave = std::function<vorn_base::Result<void>(const vorn_platform::shell::FilePanel&,
                                                             const vorn_native_window::view::RecalledMidi&)>;
// Runs `save` on a blocking thread with the recall panel: null after a save
// or a cancel, or the save's sentence.
vorn_platform::tasks::Job<waiters::Reply> save_recalled_midi(vorn_platform::tasks::Runtime& runtime,
                                                             vorn_platform::shell::Shell& shell,
                                                             vorn_native_window::view::RecalledMidi midi,
                                                             RecallMidiSave save);

}  // namespace vorn_desktop::routes
