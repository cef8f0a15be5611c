// The session's answers read into the views' records, once, where a caller
// holds the session's answer.
#pragma once

#include "native-window/src/session/command.h"
#include "native-window/src/view/note_action.h"
#include "native-window/src/view/recall.h"

namespace vorn_native_window::view {

NoteActionAnswer note_action_answer(session::NoteActionResult result);
RecallAnswer recall_answer(session::RecallResult result);

}  // namespace vorn_native_window::view
