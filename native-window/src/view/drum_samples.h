// The drum pads' samples and the player's kits as the layers above the
// session read and change them: the host's plain records of what each pad
// plays and which kits there are, and the actions the page sends it.
#pragma once

#include "native-audio/src/control/drum_samples.h"

namespace vorn_native_window::view::drum_samples {

namespace action = vorn_native_audio::control::drum_samples::action;
using vorn_native_audio::control::drum_samples::DrumSampleAction;
using vorn_native_audio::control::drum_samples::DrumSampleSnapshot;
using vorn_native_audio::control::drum_samples::PadSource;

}  // namespace vorn_native_window::view::drum_samples
