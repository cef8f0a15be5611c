// The MIDI keyboard input as the user interface sees and sets it: the state,
// the events, a device and the configuration. Written as compact JSON with
// members in table order and null for an absent value (NaN too); devices and
// configurations are read from an object or from an array of their members,
// refusing unknown, repeated or missing keys in the reader's usual sentences.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_core::midi_input {

struct NativeDevice {
  std::string id;
  std::string name;
  friend bool operator==(const NativeDevice&, const NativeDevice&) = default;
};

struct NativeConfiguration {
  std::uint8_t root = 0;
  std::uint8_t scale = 0;
  bool in_key = false;
  std::optional<std::uint8_t> channel;  // none: every channel
  friend bool operator==(const NativeConfiguration&, const NativeConfiguration&) = default;

  // The host's limits: root 0..11, scale 0..4, channel 0..15.
  vorn_base::Result<void> check() const;
};

struct NativeState {
  bool enabled = false;
  std::optional<NativeDevice> input;
  std::optional<NativeDevice> chosen;
  std::vector<NativeDevice> devices;
  NativeConfiguration configuration;
  std::string status;
  // Raw key and sounding note; NaN where the held value is not a number.
  std::vector<std::array<double, 2>> held;
  std::vector<double> pedalled;
  bool sustain = false;
  double wheel = 0.0;
  std::uint64_t messages = 0;  // stops at 2^64 - 1
  std::uint64_t overflows = 0;
  std::optional<std::string> error;

  // Counts one handled message without wrapping.
  void count_message() noexcept;
};

namespace event {
struct Press {
  double midi = 0.0;
  double velocity = 0.0;
};
struct Release {
  double midi = 0.0;
};
struct KeyUp {
  double midi = 0.0;
};
struct Pedal {
  double value = 0.0;
};
struct Bend {
  double midi = 0.0;
  double semitones = 0.0;
};
struct Control {
  bool program = false;
  double number = 0.0;
  double value = 0.0;
  double channel = 0.0;
};
}  // namespace event
using NativeEvent = std::variant<event::Press, event::Release, event::KeyUp, event::Pedal, event::Bend, event::Control>;

std::string to_json(const NativeDevice& device);
std::string to_json(const NativeConfiguration& configuration);
std::string to_json(const NativeState& state);
std::string to_json(const NativeEvent& event);
vorn_base::json::Value to_value(const NativeState& state);

// Diagnostic text forms: the record's or kind's name, then its members.
std::string text_form(const NativeDevice& device);
std::string text_form(const NativeConfiguration& configuration);
std::string text_form(const NativeEvent& event);

vorn_base::Result<NativeDevice> read_device(const vorn_base::json::Value& value);
// Null gives none.
vorn_base::Result<std::optional<NativeDevice>> read_optional_device(const vorn_base::json::Value& value);
vorn_base::Result<NativeConfiguration> read_configuration(const vorn_base::json::Value& value);

}  // namespace vorn_core::midi_input
