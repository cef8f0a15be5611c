// What the Sound panel sends the session and is answered, as the layers
// above it read them: the panel's plain records, without the sound host
// that answers them.
#pragma once

#include "native-audio/src/control/sound/panel.h"

namespace vorn_native_window::view::sound {

namespace action = vorn_native_audio::control::sound::action;
using vorn_native_audio::control::sound::Axes;
using vorn_native_audio::control::sound::CharacterInfo;
using vorn_native_audio::control::sound::Field;
using vorn_native_audio::control::sound::FieldView;
using vorn_native_audio::control::sound::InstrumentFields;
using vorn_native_audio::control::sound::ParameterView;
using vorn_native_audio::control::sound::SoundAction;
using vorn_native_audio::control::sound::SoundSnapshot;
using vorn_native_audio::control::sound::SoundTarget;
using vorn_native_audio::control::sound::SoundView;
using vorn_native_audio::control::sound::target_of;
using vorn_native_audio::control::sound::text;
using vorn_native_audio::control::sound::track_count;

}  // namespace vorn_native_window::view::sound
