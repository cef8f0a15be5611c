// Records of the audio host's saved-sound and drum-sample hosting that the
// session carries before those hosts exist.
// Each is its JSON form; the session moves them without reading them, and
// the handlers that need a host answer `host_missing` until it comes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/src/json.h"

namespace vorn_native_window::session::seam {

inline constexpr std::string_view host_missing = "This part of the music session is not available yet.";

struct SavedSound {
  vorn_base::json::Value value;
};
struct DrumSampleAction {
  vorn_base::json::Value value;
};
struct DrumSampleReceipt {
  vorn_base::json::Value value;
};
}  // namespace vorn_native_window::session::seam
