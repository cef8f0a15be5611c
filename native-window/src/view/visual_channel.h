// The channel a session's visual events travel on, for whoever makes a
// session's handle: the session's own start, and the tests and tools that
// script a session. What the page reads of the events is `view/visuals.h`.
#pragma once

#include "native-audio/src/control/visuals.h"

namespace vorn_native_window::view {

namespace visuals = vorn_native_audio::control::visuals;

}  // namespace vorn_native_window::view
