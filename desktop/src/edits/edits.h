// The session's answer to one timeline or region edit as the page's edit
// receipt, the region clipboard written as JSON. Pure; any thread.
#pragma once

#include "base/src/result.h"
#include "desktop-protocol/src/events/events.h"
#include "native-window/src/view/note_action.h"

namespace vorn_desktop::edits {

// The writer's error text when the clip has no JSON form; no record then.
vorn_base::Result<vorn_desktop_protocol::EditReceipt> receipt(const vorn_native_window::view::NoteActionAnswer& answer);

}  // namespace vorn_desktop::edits
