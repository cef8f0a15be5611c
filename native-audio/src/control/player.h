// The live player's gestures as the host receives them: key down and up,
// positioned presses, bend and drag, letting go of everything, the sustain
// pedal and the audition of a track's sound. Each is validated, offered to the
// chord performer, and otherwise sent to the note bus.
//
// Control thread only, as methods of `Host`.
#pragma once

#include <cstdint>

#include "base/src/track_index.h"

namespace vorn_native_audio::control::player {

struct Audition {
  vorn_base::TrackIndex track;
  std::uint8_t pitch = 0;
  friend bool operator==(const Audition&, const Audition&) = default;
};

inline constexpr const char* invalid_note = "Invalid player note.";
inline constexpr const char* invalid_desktop_note = "Invalid desktop note.";
inline constexpr const char* invalid_bend = "Invalid desktop bend.";
inline constexpr const char* invalid_drag = "Invalid desktop drag.";
inline constexpr const char* invalid_audition = "Invalid audition note.";
inline constexpr const char* revision_exhausted = "Player release revision exhausted.";
inline constexpr const char* sustain_full = "Control queue full; the sustain pedal was not sent.";

}  // namespace vorn_native_audio::control::player
