// The host's answers to the session's requests read into the records the
// layers above receive, once, on the control thread as the session takes
// them from the host. For native-window's own files: above it only the
// records travel.
#pragma once

#include "native-audio/src/control/loop_host/host.h"
#include "native-audio/src/control/recall_host.h"
#include "native-window/src/session/command.h"
#include "native-window/src/view/note_action.h"
#include "native-window/src/view/recall.h"

namespace vorn_native_window::view {

// The host's refusal codes (0 revision, 1 pass, 2 engine) as the refusal;
// any other code, the accepted one included, refuses nothing.
NoteActionAnswer note_action_answer(vorn_native_audio::control::loop_host::NoteActionResult result);
RecallAnswer recall_answer(vorn_native_audio::control::recall_host::RecallResult result);

}  // namespace vorn_native_window::view
