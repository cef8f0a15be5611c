// The host side of the tonewheel organ's three shared settings: a changed
// rotary or chorus becomes one organ command; the registration only changes
// what later organ notes start with.
//
// Control thread only, as `Host::set_organ`.
#pragma once

namespace vorn_native_audio::control::organ_host {

inline constexpr const char* invalid_organ = "Invalid Organ settings.";
inline constexpr const char* organ_queue_full = "Control queue full; Organ settings were not changed.";

}  // namespace vorn_native_audio::control::organ_host
