// The host side of the live mixer's seven strips (tracks 0 to 5, then the
// master): validating a change, sending the renderer command, keeping the
// host's copy only once the command is queued, and the strips protocol that
// lets a refused strips command be rolled back. Also the meter and spectrum
// switches.
//
// Control thread only, as methods of `Host` (`set_mixer`, `reset_mixer`,
// `restore_mixer`, `resend_strips`, `set_metering`, `set_spectrum`).
#pragma once

#include <cstdint>

namespace vorn_native_audio::control::mixer_host {

inline constexpr std::uint32_t strip_count = 7;
inline constexpr std::uint32_t master = 6;
// How long a strips or strip command glides to its values.
inline constexpr double glide_seconds = 0.01;

inline constexpr const char* invalid_control = "Invalid native mixer control.";
inline constexpr const char* invalid_channel = "Invalid native mixer channel.";
inline constexpr const char* incompatible_shape = "Saved mixer has an incompatible channel shape.";

// A strip level in dB as the renderer takes it: linear gain, 0 at −60 dB or below.
double level_gain(double db) noexcept;

}  // namespace vorn_native_audio::control::mixer_host
