// Host callbacks bound to a time on the audio clock: a note pressed or
// released later, a drum hit and the end of its light, a chord-button note.
// Each is filed on the transport queue under an owner, so everything one
// owner scheduled can be withdrawn at once.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/src/note_bus/note_bus.h"

namespace vorn_native_audio::control {

namespace pending {
struct PressLater {
  double pitch = 0.0;
  double velocity = 0.0;
  vorn_core::note_bus::Owner owner;
  std::optional<std::uint32_t> voice;  // built ahead of time
};
struct ReleaseLater {
  double pitch = 0.0;
  vorn_core::note_bus::Owner owner;
  std::optional<double> at;
};
struct DrumHit {
  double pitch = 0.0;
  double velocity = 0.0;
  std::uint8_t pad = 0;
  std::uint8_t lane = 0;
  std::optional<std::uint8_t> step;
  std::optional<std::uint32_t> voice;
};
struct DrumLightOff {
  double pitch = 0.0;
  std::uint32_t light = 0;
};
struct ChordNoteOn {
  std::uint32_t step = 0;
  double pitch = 0.0;
  double velocity = 0.0;
  double capture = 0.0;
  std::optional<std::uint32_t> voice;
};
struct ChordNoteOff {
  std::uint32_t step = 0;
  double pitch = 0.0;
  double capture = 0.0;
};
}  // namespace pending

using Pending = std::variant<pending::PressLater, pending::ReleaseLater, pending::DrumHit, pending::DrumLightOff,
                             pending::ChordNoteOn, pending::ChordNoteOff>;

// The voice a callback started ahead of its time, if any.
std::optional<std::uint32_t> prebuilt_voice(const Pending& pending) noexcept;

}  // namespace vorn_native_audio::control
