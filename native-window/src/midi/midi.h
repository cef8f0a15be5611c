// The MIDI keyboard of the live session: lists the system's sources, keeps
// one connected and follows it when it leaves and returns, moves its packets
// from the MIDI layer's thread to the session thread, and plays them through
// the host's MIDI player at their time on `mono_ns`.
//
// Session thread only, apart from each connection's callback, which touches
// only the packet channel, the overflow flag and the wake slot (shared with
// it, so a closing connection's last delivery stays safe). Every operation
// takes the host: its control time drives refreshes and retries. Listing and
// connecting allocate; the callback never does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/src/result.h"
#include "core/src/midi_input/records.h"
#include "native-audio/src/control/midi_host.h"
#include "native-audio/src/lifecycle/lifecycle.h"
#include "native-window/src/midi/packet.h"
#include "platform/src/midi/layer.h"

namespace vorn_native_audio::control {
class Host;
}

namespace vorn_native_window::midi {

using vorn_core::midi_input::NativeDevice;
using vorn_core::midi_input::NativeState;

inline constexpr const char* welcome_status = "Your MIDI keyboard plays the selected instrument.";
inline constexpr const char* unavailable_status = "MIDI is unavailable. Try connecting again.";
inline constexpr const char* no_keyboard_status = "No keyboard connected. Plug one in to continue.";
inline constexpr const char* not_listed_status = "That MIDI keyboard is not connected. Waiting for it.";
inline constexpr const char* failed_status = "Could not connect the MIDI keyboard. Try again.";
inline constexpr const char* disconnected_status = "MIDI disconnected.";
inline constexpr const char* gone_text = "The MIDI keyboard is no longer available.";
inline constexpr const char* busy_text =
    "MIDI input was too busy. Held MIDI notes were released; playback continues.";
inline constexpr const char* exhausted_text = "Native MIDI generation exhausted.";

// "{} disconnected. Waiting for it to return." and "Connected · {}".
std::string waiting_status(const std::string& name);
std::string connected_status(const std::string& name);

// The connection state.
struct Link {
  struct Off {};
  struct Connecting {};
  struct Waiting {
    double retry_at = 0.0;
    std::uint32_t attempts = 0;
  };
  struct Open {
    NativeDevice device;
    std::unique_ptr<vorn_platform::midi::Client> client;
    std::unique_ptr<vorn_platform::midi::Connection> connection;  // dropped before its client
  };
  std::variant<Off, Connecting, Waiting, Open> value;

  bool off() const noexcept { return std::holds_alternative<Off>(value); }
  template <class T>
  const T* as() const noexcept {
    return std::get_if<T>(&value);
  }
};

// Signed nanoseconds wide enough for any sum of two clocks.
__extension__ using Wide = __int128;

// The back-off after `attempts` failed openings: 0.5, 1, 2, 4, then 8 s.
double retry_delay(std::uint32_t attempts) noexcept;

// A packet's time on `mono_ns`: its stamp moved by `offset` (mono minus the
// stamp clock, ns), pulled back to its arrival when later, and its arrival
// when the stamp is more than 250 ms older or the stamp clock read 0.
std::uint64_t packet_time(std::uint64_t stamp_us, std::uint64_t received, Wide offset, bool clock_zero) noexcept;

class Midi {
 public:
  explicit Midi(vorn_platform::midi::Layer& layer = vorn_platform::midi::system_layer());
  ~Midi();
  Midi(const Midi&) = delete;
  Midi& operator=(const Midi&) = delete;

  // Set by the session right after creation, before any connection opens.
  bool install_wake(std::shared_ptr<vorn_platform::Wake> wake) noexcept { return wake_->install(std::move(wake)); }
  void set_lifecycle(vorn_native_audio::lifecycle::Lifecycle lifecycle) { lifecycle_.emplace(std::move(lifecycle)); }

  vorn_base::Result<> refresh(vorn_native_audio::control::Host& host);
  vorn_base::Result<> connect(vorn_native_audio::control::Host& host, std::optional<NativeDevice> device);
  vorn_base::Result<> select(vorn_native_audio::control::Host& host, const std::string& id);
  vorn_base::Result<> disconnect(vorn_native_audio::control::Host& host);
  vorn_base::Result<> pump(vorn_native_audio::control::Host& host, bool observe_only);
  vorn_base::Result<> panic(vorn_native_audio::control::Host& host);
  vorn_base::Result<> reset(vorn_native_audio::control::Host& host);
  NativeState snapshot() const;

  const Link& connection() const noexcept { return link_; }
  std::uint64_t generation() const noexcept { return generation_; }
  // Packets handed to the player since creation.
  std::uint64_t packets_played() const noexcept { return packets_played_; }
  vorn_native_audio::control::midi_host::MidiPlayer& player() noexcept { return player_; }
  void set_generation_for_test(std::uint64_t generation) noexcept { generation_ = generation; }

 private:
  void open(const NativeDevice& device, double now);
  vorn_base::Result<> close_port(vorn_native_audio::control::Host& host, Link next);
  std::optional<NativeDevice> look_for(const NativeDevice& chosen) const;

  vorn_platform::midi::Layer& layer_;
  std::shared_ptr<Inbox> shared_ = std::make_shared<Inbox>();
  std::shared_ptr<WakeSlot> wake_ = std::make_shared<WakeSlot>();
  NativeState state_;
  Link link_{Link::Off{}};
  vorn_native_audio::control::midi_host::MidiPlayer player_;
  std::unique_ptr<vorn_platform::midi::Client> listing_;
  std::optional<vorn_native_audio::lifecycle::Lifecycle> lifecycle_;
  std::uint64_t generation_ = 0;
  double refreshed_at_;
  bool observing_ = false;
  std::uint64_t packets_played_ = 0;
};

}  // namespace vorn_native_window::midi
