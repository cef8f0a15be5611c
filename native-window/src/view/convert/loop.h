// The looper's published record as the view's: the same shared lists and
// document, never copied. Control thread only; the layers above never
// include this.
#pragma once

#include "native-audio/src/control/loop_host/host.h"
#include "native-window/src/view/loop.h"

namespace vorn_native_window::view {

LoopSnapshot own(vorn_native_audio::control::loop_host::LoopSnapshot snapshot);

}  // namespace vorn_native_window::view
