// The session's one monotonic clock, on which every gesture it receives is
// stamped: nanoseconds since the process's epoch, fixed on first use.
#pragma once

#include "native-audio/src/audio_input/clock.h"

namespace vorn_native_window::view::clock {

using vorn_native_audio::audio_input::clock::mono_ns;

}  // namespace vorn_native_window::view::clock
