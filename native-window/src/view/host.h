// What the audio host shows of itself each time the session publishes its
// status (the status's `host`), as the layers above read it: the host's
// snapshot is a copy whose large parts are shared immutable values, so this
// door names it rather than copying it again.
#pragma once

#include "native-audio/src/control/snapshot.h"

namespace vorn_native_window::view {

using HostSnapshot = vorn_native_audio::control::Snapshot;

}  // namespace vorn_native_window::view
