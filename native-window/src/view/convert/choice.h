// The instrument choice between the view's record and the host's. Only
// native-window's own sources include this.
#pragma once

#include "native-audio/src/instrument_choice/choice.h"
#include "native-window/src/view/choice.h"

namespace vorn_native_window::view {

Choice own(const vorn_native_audio::instrument_choice::Choice& choice);
vorn_native_audio::instrument_choice::Choice host_of(const Choice& choice);

}  // namespace vorn_native_window::view
