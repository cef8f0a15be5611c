// The layer between the sound page and the session's sound host: a page
// action checked and turned into the session's, with a sentence for the page
// when it is refused, and the session's sound views as the page's records.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/src/result.h"
#include "desktop-protocol/src/message/actions.h"
#include "desktop-protocol/src/sound/sound.h"
#include "native-window/src/view/sound.h"

namespace vorn_desktop::sound {

namespace text {
inline constexpr std::string_view no_track = "There is no such track.";
inline constexpr std::string_view invalid_action = "Invalid sound action.";
inline constexpr std::string_view invalid_parameter = "Invalid parameter.";
inline constexpr std::string_view invalid_character = "Invalid character.";
inline constexpr std::string_view invalid_control = "Invalid control.";
}  // namespace text

vorn_base::Result<vorn_native_window::view::sound::SoundAction> action(
    vorn_desktop_protocol::SoundAction page);
vorn_base::Result<std::string> id(std::string parameter);
// The page's record of the session's answer to a sound action.
vorn_desktop_protocol::sound::SoundDescription description(vorn_native_window::view::sound::SoundView view);
// The page's sound record of the session's sound snapshot, with the poles'
// names.
vorn_desktop_protocol::sound::SoundState state(const vorn_native_window::view::sound::SoundSnapshot& snapshot);
vorn_base::Result<vorn_native_window::view::sound::SoundTarget> target(std::uint8_t track);

}  // namespace vorn_desktop::sound
