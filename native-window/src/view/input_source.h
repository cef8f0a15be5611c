// What of the audio input a track is to record, as a command to the session
// carries it. (What a track records now is read back as the audio tracks'
// `InputSource`.) The session hands it to the capture writer as the writer's
// own record.
#pragma once

#include <cstdint>
#include <variant>

namespace vorn_native_window::view::input {

struct Mono {
  std::uint8_t channel = 0;  // 0 keeps the first sample of each pair, any other the second
  friend bool operator==(const Mono&, const Mono&) = default;
};
struct Stereo {
  friend bool operator==(const Stereo&, const Stereo&) = default;
};
using Source = std::variant<Mono, Stereo>;

}  // namespace vorn_native_window::view::input
