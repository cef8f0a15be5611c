// libsox starts once per process: a second sox_init aborts inside it.
#pragma once

#include <sox.h>

namespace vorn_bench {

inline bool sox_ready() {
  static const bool ok = sox_init() == SOX_SUCCESS;
  return ok;
}

}  // namespace vorn_bench
