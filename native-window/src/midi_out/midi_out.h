// The live session's notes as MIDI on the virtual source "VORN", which other
// programs read like a keyboard. The host queues MIDI-out events while the
// output is on; this turns them into three-byte messages, remembers the keys
// it holds on the outside so it can always release them, and counts what it
// sent.
//
// Session thread only. Switching on makes a client and its source (which
// allocates); `pump` sends without allocating once `held` has its room.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "native-audio/src/control/midi_output_view.h"
#include "platform/src/midi/layer.h"

namespace vorn_native_window::midi_out {

inline constexpr const char* port_name = "VORN";
inline constexpr std::size_t max_held = 44;
inline constexpr const char* too_many_text = "Too many held MIDI keys.";
inline constexpr const char* queue_full_text = "MIDI queue full. Released all outgoing notes.";

struct Held {
  std::uint32_t owner = 0;
  std::uint8_t channel = 0;
  std::uint8_t note = 0;
  friend bool operator==(const Held&, const Held&) = default;
};

// The open virtual source: dropping it removes the source and its client.
struct Sink {
  std::unique_ptr<vorn_platform::midi::Client> client;
  std::unique_ptr<vorn_platform::midi::Source> source;  // dropped before its client
  vorn_base::Result<> send(std::array<std::uint8_t, 3> message) { return source->send(message); }
};

class MidiOut {
 public:
  explicit MidiOut(vorn_platform::midi::Layer& layer = vorn_platform::midi::system_layer());

  vorn_base::Result<vorn_base::json::Value> set(vorn_native_audio::control::midi_output::Outlet host, bool enabled);
  void pump(vorn_native_audio::control::midi_output::Outlet host);
  void panic(vorn_native_audio::control::midi_output::Outlet host);
  // {"enabled", "port", "messages", "notes", "held", "error"}.
  vorn_base::json::Value status() const;
  // Releases the held keys of the channels in `mask`; the first failed send's text.
  std::optional<std::string> silence(std::uint16_t mask);

  const std::vector<Held>& held() const noexcept { return held_; }
  const std::optional<std::string>& error() const noexcept { return error_; }

 private:
  // False and the text when a send failed.
  vorn_base::Result<> send(std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
  void stop(vorn_native_audio::control::midi_output::Outlet host, const std::string& failure);

  vorn_platform::midi::Layer& layer_;
  std::vector<Held> held_;
  std::optional<std::string> error_;
  std::optional<Sink> sink_;
  std::uint64_t messages_ = 0;
  std::uint64_t notes_ = 0;
};

}  // namespace vorn_native_window::midi_out
