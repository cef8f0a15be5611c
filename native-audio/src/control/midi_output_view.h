// The host's MIDI-out queue as the port layer drives it, for a unit that
// needs nothing else of the host: switched on or off, drained one event at a
// time, emptied. A view holds the host only while the call it is passed to runs.
#pragma once

#include <optional>

#include "native-audio/src/control/midi_output.h"

namespace vorn_native_audio::control {
class Host;
}

namespace vorn_native_audio::control::midi_output {

class Outlet {
 public:
  Outlet(Host& host) noexcept : host_(&host) {}  // NOLINT: a host is its queue's outlet

  void set_midi_out(bool on);
  std::optional<MidiOutEvent> next_midi_out() noexcept;
  void discard_midi_out() noexcept;

 private:
  Host* host_;
};

}  // namespace vorn_native_audio::control::midi_output
