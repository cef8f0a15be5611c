// The MIDI-out queue: the voices the host starts and stops and the drum hits
// it plays, mirrored as events that the MIDI port layer drains every tick.
//
// Control thread only. Room for 1024 events is reserved when output is
// switched on, so appending never allocates; a producer that finds the
// queue full empties it and leaves a single `Overflow` in its place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

namespace vorn_native_audio::control::midi_output {

struct NoteOn {
  std::uint8_t channel = 0;  // the owner's track 0..5, or 9 for a drum hit
  std::uint8_t pitch = 0;
  std::uint8_t velocity = 1;
  std::uint32_t voice = 0;  // the voice id, or the drum hit's light id
  friend bool operator==(const NoteOn&, const NoteOn&) = default;
};
struct NoteOff {
  std::uint8_t pitch = 0;
  bool drum = false;
  std::uint32_t voice = 0;
  friend bool operator==(const NoteOff&, const NoteOff&) = default;
};
struct Mutes {
  std::uint16_t newly_muted = 0;
  friend bool operator==(const Mutes&, const Mutes&) = default;
};
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
using MidiOutEvent = std::variant<NoteOn, NoteOff, Mutes, Overflow>;

inline constexpr std::size_t queue_capacity = 1024;
// The drums' bit in a channel mask; tracks take bits 0 to 5.
inline constexpr std::uint16_t drum_bit = 1u << 9;
inline constexpr std::uint8_t drum_channel = 9;

// Seven mixer mutes (tracks 0 to 5, then the drums) as a channel mask.
std::uint16_t pack_mutes(const std::array<bool, 7>& mutes) noexcept;

// A first-in first-out queue with its storage fixed when made.
class Queue {
 public:
  Queue() : events_(std::make_unique<MidiOutEvent[]>(queue_capacity)) {}

  // At the back; a full queue is emptied and holds one `Overflow` instead.
  void append(const MidiOutEvent& event) noexcept;
  std::optional<MidiOutEvent> pop() noexcept;
  void clear() noexcept { head_ = count_ = 0; }
  std::size_t size() const noexcept { return count_; }

 private:
  std::unique_ptr<MidiOutEvent[]> events_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

}  // namespace vorn_native_audio::control::midi_output
