// The engine's fixed shape, shared by the voice engine, its track jobs and the
// block mixer: 96 voice slots, 27 buses, and 6 track buses at the end.
#pragma once

#include <cstddef>

namespace vorn_dsp::topology {

inline constexpr std::size_t slots = 96;
inline constexpr std::size_t buses = 27;
inline constexpr std::size_t first_track_bus = 21;  // buses 21 to 26 stand for tracks 0 to 5
inline constexpr std::size_t tracks = buses - first_track_bus;

static_assert(tracks == 6);

}  // namespace vorn_dsp::topology
