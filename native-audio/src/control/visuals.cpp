/*
 * Feeds drawing events to the reader without waiting, and rebuilds the reader's picture after a
 * loss. publish notes voices and the chord face before it tries to send, so a refused event still
 * shows up in the replay. While a Reset is owed, flush sends that state in place of the new event.
 * Sequence numbers advance only on a successful send, which is why a refused event leaves no gap.
 */
#include "native-audio/src/control/visuals.h"

#include <limits>
#include <string>

#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

std::string_view name(const VisualEventKind& kind) noexcept {
  // Must list the names in the order of VisualEventKind's alternatives, because index() picks the
  // entry.
  static constexpr std::string_view names[] = {"Midi",    "Reset",    "VoiceOn", "VoiceRefused", "VoiceOff",
                                               "LightOn", "LightOff", "Move",    "Hit",          "Chord"};
  return names[kind.index()];
}

namespace visuals {

bool Sender::try_send(VisualEvent& event) noexcept {
  if (!producer_.is_open() || producer_.consumer_gone()) return false;
  return producer_.push(event);
}

std::pair<Sender, Receiver> channel(std::size_t capacity) {
  auto ends = vorn_audio_render::ring::make<VisualEvent>(capacity);
  return {Sender(std::move(ends.producer)), Receiver(std::move(ends.consumer))};
}

}  // namespace visuals

// At the largest value the next number would wrap to 0, so a fault is set and sending ends.
bool VisualPublisher::exhausted() noexcept {
  if (published_ != std::numeric_limits<std::uint64_t>::max()) return false;
  fault_ = sequence_exhausted;
  return true;
}

bool VisualPublisher::send(VisualEventKind kind, std::uint64_t frame, double time) {
  VisualEvent event{std::move(kind), published_ + 1, frame, time, sample_rate_};
  if (sender_.try_send(event)) {
    ++published_;
    return true;
  }
  undelivered_ = std::move(event);
  // The count stops at its maximum instead of wrapping to 0.
  if (dropped_ != std::numeric_limits<std::uint64_t>::max()) ++dropped_;
  reset_pending_ = true;
  return false;
}

void VisualPublisher::publish(VisualEventKind kind, std::uint64_t frame, double time) {
  if (const auto* on = std::get_if<visual::VoiceOn>(&kind)) {
    sounding_.insert_or_assign(on->voice, *on);
  } else if (const auto* off = std::get_if<visual::VoiceOff>(&kind)) {
    sounding_.erase(off->voice);
  } else if (const auto* chord = std::get_if<visual::Chord>(&kind)) {
    chord_ = chord->face;
  }
  if (reset_pending_) {
    flush(frame, time);
    return;
  }
  if (fault_ || exhausted()) return;
  send(std::move(kind), frame, time);
}

void VisualPublisher::flush(std::uint64_t frame, double time) {
  if (!reset_pending_ || fault_) return;
  if (exhausted()) return;
  if (!send(visual::Reset{dropped_}, frame, time)) return;
  // Cleared before the replay, not after: a send that fails below sets it again, and the next
  // flush starts over with a new Reset.
  reset_pending_ = false;
  for (const auto& [voice, on] : sounding_) {
    if (exhausted() || !send(on, frame, time)) return;
  }
  for (const auto& [id, light] : lights_) {
    if (exhausted()) return;
    if (!send(visual::LightOn{id, light.midi, light.owner, light.velocity, light.x, light.y, light.positioned},
              frame, time))
      return;
  }
  if (chord_) {
    if (exhausted()) return;
    send(visual::Chord{*chord_}, frame, time);
  }
}

Result<> Host::attach_visual_events(visuals::Sender sender) {
  if (visuals_ || session_->allocated_voices() > 0 || stopped()) {
    // Dropping the refused end closes that channel for its reader.
    sender.close();
    return std::unexpected(std::string("Visual events must attach once before the first native voice."));
  }
  visuals_.emplace(std::move(sender), sample_rate_);
  return {};
}

}  // namespace vorn_native_audio::control
