/*
 * Copies the host view's levels into a record of values, which can outlive the status it was read
 * from.
 */
#include "native-window/src/view/meters.h"

#include "native-window/src/session/status.h"

namespace vorn_native_window::view {

std::optional<Meters> meters(const session::Status& status) {
  if (!status.host) return std::nullopt;
  const auto& host = *status.host;
  return Meters{.audio_seconds = host.audio_seconds, .peak = host.peak, .rms = host.rms, .block = host.meter};
}

}  // namespace vorn_native_window::view
