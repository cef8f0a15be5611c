// The Sound panel's records between the session and the sound host: the
// host's answer and published snapshot as the view's, and the view's action
// as the host's. Control thread only; the layers above never include this.
#pragma once

#include "native-audio/src/control/sound/panel.h"
#include "native-window/src/view/sound.h"

namespace vorn_native_window::view {

vorn_native_audio::control::sound::SoundTarget host_of(sound::SoundTarget target) noexcept;
sound::SoundTarget own(vorn_native_audio::control::sound::SoundTarget target) noexcept;
vorn_native_audio::control::sound::SoundAction host_of(sound::SoundAction action);
sound::SoundView own(vorn_native_audio::control::sound::SoundView view);
// The characters' list is converted once per list the host makes and shared
// after that: the snapshot is published every tick, the list rarely changes.
sound::SoundSnapshot own(vorn_native_audio::control::sound::SoundSnapshot snapshot);

}  // namespace vorn_native_window::view
