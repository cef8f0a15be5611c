// What an instrument set handle holds, for native-window's own files and the
// calls into the host that still take the host's set.
#pragma once

#include "native-audio/src/control/custom_host.h"
#include "native-window/src/view/instrument_set.h"

namespace vorn_native_window::view {

struct InstrumentSet::Held {
  vorn_native_audio::control::custom_host::Instruments instruments;
};

inline const vorn_native_audio::control::custom_host::Instruments& held(const InstrumentSet& set) noexcept {
  return set.held().instruments;
}

}  // namespace vorn_native_window::view
