// What a captured loop holds of the host's record, for native-window's own
// files: the export hands it to the bounce as the host published it.
#pragma once

#include "native-audio/src/control/loop_host/host.h"
#include "native-window/src/session/captures.h"

namespace vorn_native_window::session {

struct HeldLoop {
  vorn_native_audio::control::loop_host::LoopSnapshot snapshot;
};

}  // namespace vorn_native_window::session
