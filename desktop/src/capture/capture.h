// The reply to the page's "captureMusic": the captured arrangement with its
// revisions, the music preferences with the click as it was, and the output's
// mute flags. Pure: works only on the capture it is given.
#pragma once

#include "base/src/result.h"
#include "desktop-protocol/src/events/events.h"
#include "native-window/src/session/captures.h"

namespace vorn_desktop::capture {

vorn_base::Result<vorn_desktop_protocol::MusicCaptureReply> music(vorn_native_window::session::CapturedMusic captured);

}  // namespace vorn_desktop::capture
