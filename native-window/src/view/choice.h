// What plays the live player or a looper track, as the layers above the
// session name it: a built-in instrument or one of the custom set, by id.
// The host's choice is a plain record of its own already.
#pragma once

#include "native-audio/src/instrument_choice/choice.h"

namespace vorn_native_window::view {

using vorn_native_audio::instrument_choice::Builtin;
using vorn_native_audio::instrument_choice::Choice;
using vorn_native_audio::instrument_choice::Custom;

}  // namespace vorn_native_window::view
