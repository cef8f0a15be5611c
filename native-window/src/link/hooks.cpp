/*
 * Passes the audio tap between the Link session and the audio host; the three looper calls fail
 * without reaching the host.
 */
#include "native-window/src/link/hooks.h"

#include "native-audio/src/control/host.h"
#include "native-window/src/link/audio.h"

namespace vorn_native_window::link {

namespace control = vorn_native_audio::control;

vorn_base::Result<> HostHooks::play_at(std::uint64_t) { return std::unexpected(std::string(control::no_looper)); }
vorn_base::Result<> HostHooks::set_loop_tempo(double) { return std::unexpected(std::string(control::no_looper)); }
vorn_base::Result<> HostHooks::loop_command(const vorn_core::looper::Command&, std::optional<std::uint64_t>) {
  return std::unexpected(std::string(control::no_looper));
}
// The host's result goes on whole, so a refusal is also left to tap_source to turn into the
// caller's error.
vorn_base::Result<std::unique_ptr<audio::Source>> HostHooks::enable_audio_tap() {
  return audio::tap_source(host_.enable_audio_tap());
}
void HostHooks::disable_audio_tap() { host_.disable_audio_tap(); }

}  // namespace vorn_native_window::link
