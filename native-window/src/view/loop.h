// The looper as the layers above the session read it: what the host last
// published of the loop, its lists and document shared and never changed in
// place, named here as the host's plain record.
#pragma once

#include "native-audio/src/control/loop_host/host.h"

namespace vorn_native_window::view {

using vorn_native_audio::control::loop_host::LoopSnapshot;
using vorn_native_audio::control::loop_host::TrackInstrumentIds;
using vorn_native_audio::control::loop_host::TrackTakes;

}  // namespace vorn_native_window::view
