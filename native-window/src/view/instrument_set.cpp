/*
 * Makes a fresh set behind a shared handle, or copies the handle a session start carries; both
 * need the full `Held` and `Start`, which the header only declares.
 */
#include "native-window/src/view/instrument_set.h"

#include "native-window/src/session/worker.h"
#include "native-window/src/view/held_instruments.h"

namespace vorn_native_window::view {

InstrumentSet InstrumentSet::create() {
  return InstrumentSet(
      std::make_shared<const Held>(Held{vorn_native_audio::control::custom_host::Instruments::create()}));
}

InstrumentSet instrument_set(const session::Start& start) {
  return start.instruments;
}

}  // namespace vorn_native_window::view
