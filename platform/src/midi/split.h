// Cuts a run of MIDI bytes into whole messages, as a port sends and a reader
// receives them: running status spelled out, real-time bytes as messages of
// their own wherever they fall, system common messages, and a system
// exclusive message up to its 0xF7. Bytes that do not split into whole
// messages (a leading data byte, a message cut short, an undefined status,
// an 0xF7 with no start) are refused whole. Allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace vorn_platform::midi {

// True when `bytes` split into whole messages.
bool splits(std::span<const std::uint8_t> bytes) noexcept;

// Hands each message of `bytes` to `message` in order and gives true, or
// hands none and gives false when they do not split. The span is valid only
// during the call.
bool split(std::span<const std::uint8_t> bytes,
           const std::function<void(std::span<const std::uint8_t> message)>& message);

}  // namespace vorn_platform::midi
