// The two arrangement tools of the live song endpoint: "get_song_arrangement"
// answers a page of the captured song's arrangement (tracks, notes, regions,
// volume automation, tempo, length, cycle, transport); "edit_song_arrangement"
// applies one volume automation edit or one timeline edit through the
// session, sent with the captured revision and awaited at most 5 s.
//
// Threads: the endpoint's server thread, inside the live song frame; it
// keeps nothing between calls.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/src/json.h"
#include "base/src/result.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/view/arrangement.h"
#include "platform/src/tasks/clock.h"

namespace vorn_desktop::agent_arrangement {

namespace text {
inline constexpr std::string_view no_track = "The song does not have that track.";
inline constexpr std::string_view invalid_volume = "Invalid volume edit: ";
inline constexpr std::string_view volume_needs_content =
    "Use a song with content and finish recording before editing volume.";
inline constexpr std::string_view volume_unacknowledged =
    "Volume edit was not acknowledged. Read the song before retrying.";
inline constexpr std::string_view invalid_timeline = "Invalid timeline action: ";
inline constexpr std::string_view unsupported = "Unsupported external timeline action.";
inline constexpr std::string_view choose_midi_track = "Choose a MIDI track in the open song.";
inline constexpr std::string_view timeline_unacknowledged =
    "Timeline edit was not acknowledged. Read the current arrangement before retrying.";
}  // namespace text

inline constexpr std::size_t default_limit = 128;
inline constexpr std::size_t most_limit = 512;

struct Inputs {
  const vorn_native_window::session::Handle& handle;
  const vorn_native_window::view::Arrangement& snapshot;
  const vorn_platform::tasks::Clock& clock;
  double bar = 4.0;
};

vorn_base::Result<vorn_base::json::Value> dispatch(std::string_view tool, const vorn_base::json::Value& arguments,
                                                   const Inputs& inputs);

}  // namespace vorn_desktop::agent_arrangement
