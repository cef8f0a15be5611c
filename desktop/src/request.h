// A played or fire-and-forget page message as the one session command it
// asks for, checked before anything is sent; and the readiness test before
// commands that play or connect MIDI.
//
// Pure and any thread: `request` reads the library catalog only through its
// own snapshot, and `require_live_input_ready` works on a private status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/result.h"
#include "desktop-protocol/src/message/message.h"
#include "native-window/src/session/command.h"
#include "native-window/src/session/status.h"
#include "native-window/src/view/library.h"

namespace vorn_desktop {

namespace text {
inline constexpr std::string_view invalid_command = "Invalid desktop command";
inline constexpr std::string_view unknown_mixer_key = "Unknown mixer key";
inline constexpr std::string_view invalid_organ = "Invalid organ settings";
inline constexpr std::string_view closing = "VORN is closing.";
inline constexpr std::string_view audio_stopped = "Native audio has stopped. Reload VORN to reconnect.";
inline constexpr std::string_view output_unavailable =
    "Audio output is unavailable. Choose an output in Audio & MIDI before playing.";
inline constexpr std::string_view still_loading = "Your session is still loading. Wait before playing or connecting MIDI.";
}  // namespace text

// The longest settings object a page may initialise with, as compact JSON;
// a scene is held to the same bound.
inline constexpr std::size_t settings_limit = 1'048'576;

vorn_base::Result<vorn_native_window::session::Command> request(vorn_desktop_protocol::Message message,
                                                                const vorn_native_window::view::library::Catalog* library);

vorn_base::Result<void> require_live_input_ready(std::uint8_t phase, const vorn_native_window::session::Status& status);

}  // namespace vorn_desktop
