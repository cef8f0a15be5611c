// Names of notes and of whatever pitch set sounds, for the readouts: "C4",
// "C/E", "Am7". Sharps only. Pure functions.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace vorn_core::music {

// "C4" for 60, "C♯4" for 61, "C-1" for 0; none for a pitch that is not a whole
// number.
std::optional<std::string> note_name(double pitch);

// The chord the pitch classes make, with "/bass" when its root is not the
// lowest pitch; none for fewer than three classes, an unknown shape, or a
// pitch that is not a whole number.
std::optional<std::string> chord_name_with_bass(std::span<const double> pitches);

// The chord name of three or more pitches, else the last pitch's note name;
// the empty text for no pitches.
std::optional<std::string> sounding_name(std::span<const double> pitches);

}  // namespace vorn_core::music
