// The session host's typed session-state record. Its fields belong to the
// session controller; the store only builds the default, which it hands over
// from `DefaultState`.
#pragma once

#include <string>

namespace vorn_core::store {

struct SessionState {
  std::string status = "idle";
};

}  // namespace vorn_core::store
