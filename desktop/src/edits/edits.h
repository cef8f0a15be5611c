// The session's answer to one timeline or region edit as the page's edit
// receipt, the region clipboard written as JSON. Pure; any thread.
#pragma once

#include "base/src/result.h"
#include "desktop-protocol/src/events/events.h"
#include "native-audio/src/control/loop_host/host.h"

namespace vorn_desktop::edits {

// The writer's error text when the clip has no JSON form; no record then.
vorn_base::Result<vorn_desktop_protocol::EditReceipt> receipt(
    const vorn_native_audio::control::loop_host::NoteActionResult& answer);

}  // namespace vorn_desktop::edits
