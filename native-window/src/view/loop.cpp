/*
 * Copies the loop record out of the status's host view; the copy's lists stay shared with the
 * original.
 */
#include "native-window/src/view/loop.h"

#include "native-window/src/session/status.h"
#include "native-window/src/view/convert/loop.h"

namespace vorn_native_window::view {

std::optional<LoopSnapshot> loop_of(const session::Status& status) {
  if (!status.host) return std::nullopt;
  return status.host->loop;
}

}  // namespace vorn_native_window::view
