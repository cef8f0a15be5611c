// The drum samples' records between the session and the host: the page's
// action as the host's, the host's receipt and published snapshot as the
// view's. Control thread only; the layers above never include this.
#pragma once

#include "native-audio/src/control/drum_samples.h"
#include "native-window/src/view/drum_samples.h"

namespace vorn_native_window::view {

vorn_native_audio::control::drum_samples::DrumSampleAction host_of(drum_samples::DrumSampleAction action);
drum_samples::DrumSampleReceipt own(const vorn_native_audio::control::drum_samples::DrumSampleReceipt& receipt);
drum_samples::DrumSampleSnapshot own(const vorn_native_audio::control::drum_samples::DrumSampleSnapshot& snapshot);

}  // namespace vorn_native_window::view
