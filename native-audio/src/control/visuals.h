// What the page is told to draw, in step with what is heard: keys that light,
// voices that sound, pads that are hit, chord buttons that change.
//
// The host's `VisualPublisher` numbers every event it sends without gaps and
// sends without waiting into a bounded channel. When the channel refuses one
// (full, or its reader gone) the publisher counts the loss, remembers the
// sounding voices, the lights and the latest chord face, and as soon as
// sending works again sends a `Reset` with the total lost and a replay of
// that state, so the reader redraws from scratch and never sees a gap.
//
// Threads: the publisher and the channel's sender belong to the host's
// thread; the receiver to one reading thread. Neither end waits or locks.
// `channel` allocates its ring; publishing allocates only the publisher's
// own maps (a sounding voice or a light), never the channel.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "audio-render/src/rings/ring.h"
#include "core/src/chords/chord.h"
#include "core/src/midi_input/records.h"
#include "core/src/note_bus/note_bus.h"

namespace vorn_native_audio::control {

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

// The variant's name: "Midi", "Reset", "VoiceOn", ….
std::string_view name(const VisualEventKind& kind) noexcept;

struct VisualEvent {
  VisualEventKind kind;
  std::uint64_t sequence = 0;
  std::uint64_t frame = 0;
  double time = 0.0;
  std::uint32_t sample_rate = 0;
};

// One light the page shows.
struct VisualLight {
  vorn_core::note_bus::Owner owner;
  double midi = 0.0;
  double velocity = 0.0;
  double x = 0.0;
  double y = 0.0;
  bool positioned = false;
};

namespace visuals {

// The sending end: `try_send` never waits; it fails, keeping the event, when
// the channel is full or its reader is gone.
class Sender {
 public:
  Sender() = default;
  explicit Sender(vorn_audio_render::ring::Producer<VisualEvent> producer) noexcept
      : producer_(std::move(producer)) {}
  bool try_send(VisualEvent& event) noexcept;
  // Gives the end up; the reader sees the channel closed once it has drained it.
  void close() noexcept { producer_.close(); }

 private:
  vorn_audio_render::ring::Producer<VisualEvent> producer_;
};

// The reading end: events in sending order. `closed` once the sender went;
// what it sent before may still be queued, so drain with `try_recv` first.
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(vorn_audio_render::ring::Consumer<VisualEvent> consumer) noexcept
      : consumer_(std::move(consumer)) {}
  std::optional<VisualEvent> try_recv() noexcept { return consumer_.pop(); }
  bool closed() const noexcept { return consumer_.producer_gone(); }
  void close() noexcept { consumer_.close(); }

 private:
  vorn_audio_render::ring::Consumer<VisualEvent> consumer_;
};

// A channel that holds at most `capacity` events.
std::pair<Sender, Receiver> channel(std::size_t capacity);

}  // namespace visuals

inline constexpr std::string_view sequence_exhausted = "Native visual event sequence exhausted.";

class VisualPublisher {
 public:
  VisualPublisher(visuals::Sender sender, std::uint32_t sample_rate) noexcept
      : sender_(std::move(sender)), sample_rate_(sample_rate) {}

  void publish(VisualEventKind kind, std::uint64_t frame, double time);
  // Sends the owed `Reset` and replay, if any.
  void flush(std::uint64_t frame, double time);

  // The voice and drum effects keep the lights they publish here.
  std::map<std::uint32_t, VisualLight>& lights() noexcept { return lights_; }
  const std::map<std::uint32_t, VisualLight>& lights() const noexcept { return lights_; }
  const std::map<std::uint32_t, visual::VoiceOn>& sounding() const noexcept { return sounding_; }
  const std::optional<vorn_core::chords::Face>& chord() const noexcept { return chord_; }
  std::uint64_t published() const noexcept { return published_; }
  std::uint64_t dropped() const noexcept { return dropped_; }
  const std::optional<VisualEvent>& undelivered() const noexcept { return undelivered_; }
  bool reset_pending() const noexcept { return reset_pending_; }
  std::optional<std::string_view> fault() const noexcept { return fault_; }
  // Keeps the first fault: the host reports it at its next command or tick.
  void fail(std::string_view message) noexcept {
    if (!fault_) fault_ = message;
  }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  // Once the device is gone nothing sounds or shines any more, and no replay is owed.
  void forget_sounding() noexcept {
    lights_.clear();
    sounding_.clear();
    reset_pending_ = false;
  }

  // For tests: the sequence number of the last event sent.
  void set_published_for_test(std::uint64_t published) noexcept { published_ = published; }

 private:
  // False when the event was not sent (and is now kept as undelivered).
  bool send(VisualEventKind kind, std::uint64_t frame, double time);
  bool exhausted() noexcept;

  visuals::Sender sender_;
  std::uint64_t published_ = 0;
  std::map<std::uint32_t, visual::VoiceOn> sounding_;
  std::map<std::uint32_t, VisualLight> lights_;
  // The latest face, replayed after the lights so a backlog never leaves
  // the page with a stale chord.
  std::optional<vorn_core::chords::Face> chord_;
  std::uint64_t dropped_ = 0;
  std::optional<VisualEvent> undelivered_;
  bool reset_pending_ = false;
  std::optional<std::string_view> fault_;
  std::uint32_t sample_rate_ = 0;
};

}  // namespace vorn_native_audio::control
