/*
 * Copies the drum samples out of the host view in a status, so the result does not depend on the
 * status staying alive.
 */
#include "native-window/src/view/drum_samples.h"

#include "native-window/src/session/status.h"
#include "native-window/src/view/convert/drum_samples.h"

namespace vorn_native_window::view::drum_samples {

std::optional<DrumSampleSnapshot> drum_samples_of(const session::Status& status) {
  if (!status.host) return std::nullopt;
  return status.host->drum_samples;
}

}  // namespace vorn_native_window::view::drum_samples
