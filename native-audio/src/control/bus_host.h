// The host's side of the note bus: it admits presses, builds and starts the
// voices the bus asks for in the 96-voice session, mirrors them to MIDI out
// and the page, and runs voice commands with at most 32 released voices left
// ringing. There is no voice stealing: a live press that finds every slot
// busy is refused and counted.
//
// Control thread only, as methods of `Host` (`bus_command`,
// `build_voice_with`, `build_voice_for`, `voice_command`, `voice_destination`,
// `voice_capacity_available`, `live_lead`).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn_native_audio::control::bus_host {

// Keys the player holds down at once; the next press steals the oldest.
inline constexpr std::uint64_t player_keys = 32;
// Released voices allowed to ring out; the next release stops the oldest.
inline constexpr std::size_t ringing_tails = 32;
inline constexpr const char* unexpected_effect = "Unexpected bus effect in the native audio host.";
inline constexpr const char* unresolved_light = "Native visual light event has no resolved light.";

// The live lead for the device's latest buffer of `frames` at `rate`.
double live_lead(std::uint64_t frames, std::uint32_t rate) noexcept;

}  // namespace vorn_native_audio::control::bus_host
