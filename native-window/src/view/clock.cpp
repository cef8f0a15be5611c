/*
 * Forwards to the audio input's clock, so stamps from both can be compared directly.
 */
#include "native-window/src/view/clock.h"

#include "native-audio/src/audio_input/clock.h"

namespace vorn_native_window::view::clock {

std::uint64_t mono_ns() noexcept { return vorn_native_audio::audio_input::clock::mono_ns(); }

}  // namespace vorn_native_window::view::clock
