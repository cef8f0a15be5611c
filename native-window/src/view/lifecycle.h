// The application's close and flush phases as the desktop reads and drives
// them. The session's handle hands out its one shared lifecycle record, which
// every thread of the application uses as it is: this door only names it
// for the layers above the session.
#pragma once

#include "native-audio/src/lifecycle/lifecycle.h"

namespace vorn_native_window::view {

namespace lifecycle = vorn_native_audio::lifecycle;

}  // namespace vorn_native_window::view
