// What of the audio input a track is to record, as a command to the session
// carries it: the capture writer's plain record. (What a track records now is
// read back as the audio tracks' `InputSource`.)
#pragma once

#include "native-audio/src/audio_input/writer.h"

namespace vorn_native_window::view::input {

using vorn_native_audio::audio_input::writer::Mono;
using vorn_native_audio::audio_input::writer::Source;
using vorn_native_audio::audio_input::writer::Stereo;

}  // namespace vorn_native_window::view::input
