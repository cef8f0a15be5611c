// Answers to commands the control thread will not carry out, and the copies
// of the arrangement that captures answer with. Control thread only.
#pragma once

#include <string_view>

#include "base/src/result.h"
#include "native-audio/src/control/audio_tracks/view.h"
#include "native-audio/src/control/loop_host/host.h"
#include "native-window/src/session/command.h"

namespace vorn_native_audio::control {
class Host;
}

namespace vorn_native_window::session {

// A request gets the text on its reply (an `AudioPeaks` gets no peaks); any
// other command is dropped. Consumes the command.
void refuse(Command command, std::string_view text);

vorn_base::Result<vorn_native_audio::control::loop_host::LoopSnapshot> capture_loop(
    vorn_native_audio::control::Host& host);
vorn_base::Result<CapturedLoop> capture_receipt(vorn_native_audio::control::Host& host);
vorn_base::Result<CapturedMusic> capture_music(vorn_native_audio::control::Host& host, bool monitoring,
                                               bool hard_muted);

// Carries out an audio-track command; a refusal goes to the audio tracks'
// own notice, which the page sees in their state, and is lost on a host
// without audio tracks. Other commands are dropped untouched.
void audio_control(vorn_native_audio::control::audio_tracks::TracksView host, Command command);

}  // namespace vorn_native_window::session
