// What the page is told to draw, as the layers above the session read it:
// the host's visual events are plain records already, so this door names
// them, and the channel a session's visual events travel on for whoever
// makes a session's handle.
#pragma once

#include "native-audio/src/control/visuals.h"

namespace vorn_native_window::view {

namespace visual = vorn_native_audio::control::visual;
namespace visuals = vorn_native_audio::control::visuals;
using vorn_native_audio::control::VisualEvent;
using vorn_native_audio::control::VisualEventKind;

}  // namespace vorn_native_window::view
