// Records of the audio host's sound, drum-sample, audio-track, recall and
// loop-load hosting that the session carries before those hosts exist.
// Each is its JSON form; the session moves them without reading them, and
// the handlers that need a host answer `host_missing` until it comes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"

namespace vorn_native_window::session::seam {

inline constexpr std::string_view host_missing = "This part of the music session is not available yet.";

struct SoundAction {
  vorn_base::json::Value value;
};
struct SoundView {
  vorn_base::json::Value value;
};
struct SavedSound {
  vorn_base::json::Value value;
};
struct DrumSampleAction {
  vorn_base::json::Value value;
};
struct DrumSampleReceipt {
  vorn_base::json::Value value;
};
struct Peaks {
  std::vector<float> values;
};
struct RecallResult {
  vorn_base::json::Value value;
};
struct NoteActionResult {
  vorn_base::json::Value value;
};
// What a song load must still find for it to apply: the arrangement the
// loader captured.
struct LoopLoadGuard {
  std::uint64_t revision = 0;
  std::uint64_t settings_revision = 0;
};
struct LoopLoadReceipt {
  std::uint64_t loop_revision = 0;
};

}  // namespace vorn_native_window::session::seam
