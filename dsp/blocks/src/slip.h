// A voice's bookkeeping slip: a slot past its pool, a sample released more
// often than held. Stopping the render thread for one would silence the whole
// application, so only debug builds stop, naming it as a broken invariant;
// release builds go on, and the caller counts the slip where it keeps a count.
#pragma once

#include <source_location>

#include "base/src/invariant.h"

namespace vorn_dsp {

inline void slip([[maybe_unused]] const char* what,
                 [[maybe_unused]] std::source_location where = std::source_location::current()) noexcept {
#ifndef NDEBUG
  vorn_base::invariant_failed(what, where.file_name(), static_cast<int>(where.line()));
#endif
}

}  // namespace vorn_dsp
