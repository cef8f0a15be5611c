// What the page is told to draw, as the layers above the session read it, in
// records of its own: the host's visual events, each read here once as the
// session's visual inbox drains it. The channel they travel on stays with
// whoever makes a session's handle.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/src/chords/chord.h"
#include "core/src/midi_input/records.h"
#include "core/src/note_bus/note_bus.h"

namespace vorn_native_audio::control {
struct VisualEvent;
}

namespace vorn_native_window::view {

namespace visual {
struct Midi {
  vorn_core::midi_input::NativeEvent event;
};
struct Reset {
  std::uint64_t dropped = 0;
};
struct VoiceOn {
  double midi = 0.0;
  vorn_core::note_bus::Owner owner;
  std::uint32_t voice = 0;
  double velocity = 0.0;
  friend bool operator==(const VoiceOn&, const VoiceOn&) = default;
};
struct VoiceRefused {
  double midi = 0.0;
  vorn_core::note_bus::Owner owner;
};
struct VoiceOff {
  double midi = 0.0;
  vorn_core::note_bus::Owner owner;
  std::uint32_t voice = 0;
  vorn_core::note_bus::VoiceEnd end;
};
struct LightOn {
  std::uint32_t light = 0;
  double midi = 0.0;
  vorn_core::note_bus::Owner owner;
  double velocity = 0.0;
  double x = 0.0;
  double y = 0.0;
  bool positioned = false;
  friend bool operator==(const LightOn&, const LightOn&) = default;
};
struct LightOff {
  std::uint32_t light = 0;
  double midi = 0.0;
};
struct Move {
  double midi = 0.0;
  double x = 0.0;
  double y = 0.0;
};
struct Hit {
  std::uint8_t pad = 0;
  double velocity = 0.0;
  std::uint8_t voice = 0;
  std::optional<std::uint8_t> step;
};
struct Chord {
  vorn_core::chords::Face face;
};
}  // namespace visual

using VisualEventKind = std::variant<visual::Midi, visual::Reset, visual::VoiceOn, visual::VoiceRefused,
                                     visual::VoiceOff, visual::LightOn, visual::LightOff, visual::Move,
                                     visual::Hit, visual::Chord>;

struct VisualEvent {
  VisualEventKind kind;
  std::uint64_t sequence = 0;
  std::uint64_t frame = 0;
  double time = 0.0;
  std::uint32_t sample_rate = 0;
};

// The host's event as the page's, kind for kind.
VisualEvent own(vorn_native_audio::control::VisualEvent&& event);
// The host's kind alone, as a film's recorded events carry it: made only for
// the host's kind, in native-window's own code.
template <class HostKind>
VisualEventKind own_kind(const HostKind& kind);

}  // namespace vorn_native_window::view
