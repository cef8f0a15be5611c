// The host's side of the note bus: it admits presses, builds and starts the
// voices the bus asks for in the 96-voice session, mirrors them to MIDI out
// and the page, and runs voice commands with at most 32 released voices left
// ringing. There is no voice stealing: a live press that finds every slot
// busy is refused and counted.
//
// Control thread only: the record below, held by `Host`, and its methods
// (`bus_command`,
// `build_voice_with`, `build_voice_for`, `voice_command`, `voice_destination`,
// `voice_capacity_available`, `live_lead`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/src/note_bus/note_bus.h"

namespace vorn_native_audio::control::bus_host {

// Keys the player holds down at once; the next press steals the oldest.
inline constexpr std::uint64_t player_keys = 32;
// Released voices allowed to ring out; the next release stops the oldest.
inline constexpr std::size_t ringing_tails = 32;
inline constexpr const char* unexpected_effect = "Unexpected bus effect in the native audio host.";
inline constexpr const char* unresolved_light = "Native visual light event has no resolved light.";

// A voice timer due on the control clock whose moment the audio has not
// reached yet: it fires once it has.
struct HeldTimer {
  std::uint32_t voice = 0;
  std::uint32_t id = 0;
  double due = 0.0;  // audio seconds
};

// The host's bus record: the bus itself, the voices it released and the
// timers their controls set.
struct Bus {
  std::unique_ptr<vorn_core::note_bus::NoteBus> note_bus =
      std::make_unique<vorn_core::note_bus::NoteBus>(player_keys);
  std::vector<std::uint32_t> released_voices;  // oldest first, at most 32 after each release
  std::uint64_t refused_voice_starts = 0;
  std::uint64_t stopped_release_tails = 0;
  std::vector<double> lit_pitches;
  std::map<std::uint32_t, std::vector<std::uint32_t>> voice_timers;
  std::vector<HeldTimer> held_voice_timers;
};

// The live lead for the device's latest buffer of `frames` at `rate`.
double live_lead(std::uint64_t frames, std::uint32_t rate) noexcept;

}  // namespace vorn_native_audio::control::bus_host
