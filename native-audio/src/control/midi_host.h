// A MIDI keyboard on the audio host. The keyboard logic itself is portable
// (`vorn_core::midi_input::MidiInput`); `MidiPlayer` is the driver of one MIDI
// connection, and `PolicyHost` answers the input's effects by playing the
// live player's notes, handing low chord keys to the chord performer,
// sending the pedal and the bend, hitting drum pads and showing the page
// what came in.
//
// Control thread only: the MIDI port layer hands packets over from its own
// callback through a channel, and calls these on the thread that owns the
// host. Parsing and each command's run allocate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "core/src/midi_input/input.h"
#include "core/src/midi_input/packet.h"
#include "core/src/midi_input/records.h"

namespace vorn_native_audio::control {
class Host;
}

namespace vorn_native_audio::control::midi_host {

using vorn_core::take::FieldValue;

inline constexpr const char* invalid_configuration = "Invalid native MIDI configuration.";
inline constexpr const char* unexpected_effect = "Unexpected native MIDI policy effect.";
inline constexpr const char* unexpected_invocation = "Unexpected native MIDI invocation.";

// The host's control time, which paces a MIDI connection's refreshes and retries.
double control_seconds(const Host& host) noexcept;

// An object's first member of that name, or the undefined value.
FieldValue property(const FieldValue& value, std::string_view name);
// That member as a number, or NaN.
double value(const FieldValue& value, std::string_view name);

// Answers one command run's effects on the host; the first failed effect's
// message is the run's refusal.
class PolicyHost {
 public:
  PolicyHost(Host& host, const vorn_core::midi_input::NativeConfiguration& configuration) noexcept : host_(host), configuration_(configuration) {}
  vorn_core::midi_input::Answer effect(vorn_core::midi_input::Effect effect);

  const std::optional<std::string>& failure() const noexcept { return failure_; }
  bool played() const noexcept { return played_; }

 private:
  vorn_core::midi_input::Answer refuse(std::string message);
  vorn_core::midi_input::Answer invoke(const vorn_core::midi_input::Invoke& invoke);
  vorn_core::midi_input::Answer normalize(const FieldValue& event) const;
  vorn_base::Result<> release_key(double note);

  std::optional<std::string> failure_;
  Host& host_;
  vorn_core::midi_input::NativeConfiguration configuration_;
  bool played_ = false;
};

class MidiPlayer {
 public:
  vorn_base::Result<> synchronize(Host& host);
  // Refuses a root, scale or channel past the host's limits and keeps the
  // one it had; a change of channel lets go of what was held.
  vorn_base::Result<> configure(Host& host, const vorn_core::midi_input::NativeConfiguration& next);
  // True when a message started a sound on a running host.
  vorn_base::Result<bool> interpret(Host& host, std::span<const std::uint8_t> packet);
  vorn_base::Result<bool> packet_at(Host& host, std::span<const std::uint8_t> packet, std::uint64_t at);
  vorn_base::Result<> observe(Host& host, std::span<const std::uint8_t> packet);
  vorn_base::Result<> panic(Host& host);
  vorn_base::Result<> reset(Host& host);
  vorn_base::Result<> forget(Host& host, bool release);
  vorn_base::Result<> release(Host& host) { return forget(host, true); }

  std::vector<std::pair<std::uint8_t, std::uint8_t>> held() const;
  std::vector<std::uint8_t> pedalled() const;
  double wheel() const { return input_.wheel(); }
  bool sustain() const { return input_.sustain(); }
  std::uint64_t messages() const noexcept { return messages_; }
  const vorn_core::midi_input::NativeConfiguration& configuration() const noexcept { return configuration_; }

 private:
  vorn_base::Result<> prepare(Host& host);
  vorn_base::Result<bool> execute(Host& host, vorn_core::midi_input::Command command);
  std::vector<vorn_core::midi_input::Message> parse(std::span<const std::uint8_t> packet);
  bool passes(double status) const noexcept;
  void count() noexcept;

  vorn_core::midi_input::MidiInput input_;
  double parser_ = 0.0;
  std::uint64_t release_revision_ = 0;
  std::uint64_t messages_ = 0;
  vorn_core::midi_input::NativeConfiguration configuration_;
  std::vector<double> bytes_;  // `parse`'s scratch
};

}  // namespace vorn_native_audio::control::midi_host
