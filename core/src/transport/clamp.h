// The loop's tempo range, shared by the transport, the click and the exported
// helper of the same name.
#pragma once

namespace vorn_core::transport {

inline constexpr double min_tempo = 40.0;
inline constexpr double max_tempo = 220.0;

// NaN stays NaN; anything else is held to 40..220 beats per minute.
double clamp_tempo(double tempo) noexcept;

}  // namespace vorn_core::transport
