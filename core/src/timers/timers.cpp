/*
 * Turns a timer error into a fixed sentence that callers need not free.
 */
#include "core/src/timers/timers.h"

namespace vorn_core::timers {

const char* text(Error error) noexcept {
  return error == Error::IdsExhausted ? "Wall timer IDs exhausted." : "Invalid wall timer time or interval.";
}

}  // namespace vorn_core::timers
