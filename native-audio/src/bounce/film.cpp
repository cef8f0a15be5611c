/*
 * Sets up the collector for a film's visual events and turns each event's output frame into
 * seconds from the song's start. Both ends of one bounded channel come from make; take is then
 * called for each received event.
 */
#include "native-audio/src/bounce/film.h"

#include <algorithm>
#include <cmath>
#include <variant>

namespace vorn_native_audio::bounce::film {

std::pair<Capture, control::visuals::Sender> Capture::make(std::uint32_t rate) {
  auto [sender, receiver] = control::visuals::channel(capture_capacity);
  Capture capture;
  capture.receiver = std::move(receiver);
  capture.rate = static_cast<double>(rate);
  // Whole multiples of 256 frames, at least one: 44100 Hz gives 470 frames, rounded down to 256,
  // so lead is 128.
  const double block = std::max(1.0, std::floor(std::floor(capture.rate * 0.010666666666666666) / 256.0)) * 256.0;
  capture.lead = block / 2.0;
  return {std::move(capture), std::move(sender)};
}

void Capture::take(const control::VisualEvent& event) {
  // The publisher reports what it dropped with a reset that carries the count.
  if (std::holds_alternative<control::visual::Reset>(event.kind)) lost = lost_text;
  // Comes after the reset check, so a loss before the start is still recorded.
  if (!started) return;
  // Subtracting as doubles lets an early event go negative and be clamped to 0, where unsigned
  // frames would wrap. At 44100 Hz with lead 128 and start 1000, frame 45228 lands at 1 second.
  const double at = (static_cast<double>(event.frame) - lead - static_cast<double>(start)) / rate;
  events.push_back(FilmEvent{event.kind, std::max(0.0, at)});
}

}  // namespace vorn_native_audio::bounce::film
