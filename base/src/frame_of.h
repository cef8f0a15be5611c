// Seconds to engine frames. Times are rounded to 1/1024 of a frame first so
// that a time computed two ways lands on the same frame, then the ceiling is
// taken: an onset never starts before its time.
#pragma once

#include <cmath>
#include <cstdint>

#include "base/src/saturate.h"

namespace vorn_base {

// ceil(round(t * rate * 1024) / 1024), rounding half away from zero; negative
// and NaN give 0, an overflow the largest frame.
inline std::uint64_t frame_of(double seconds, double rate) noexcept {
  const double scaled = std::round(seconds * rate * 1024.0);
  return to_u64(std::ceil(scaled / 1024.0));
}

}  // namespace vorn_base
