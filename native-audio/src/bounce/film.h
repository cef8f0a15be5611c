// What a bounce collects for a film: the song's visual events, each timed
// from the film's start. The film export installs a `Capture` in the bounce
// before rendering and takes it back afterwards.
//
// The bounce's thread only; the host holds the channel's sending end.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native-audio/src/control/visuals.h"

namespace vorn_native_audio::bounce::film {

inline constexpr std::size_t capture_capacity = 4096;
inline constexpr const char* lost_text = "The film lost some of the song's events.";

struct FilmEvent {
  control::VisualEventKind event;
  double at = 0.0;  // seconds from the film's start, never negative
};

struct Capture {
  bool started = false;
  std::uint64_t start = 0;  // the output frame at which the song starts playing
  control::visuals::Receiver receiver;
  std::vector<FilmEvent> events;
  double rate = 0.0;
  double lead = 0.0;  // frames: half of an offline render block
  std::optional<std::string> lost;

  // A collector at `rate` and the sending end the bounce's host gets.
  static std::pair<Capture, control::visuals::Sender> make(std::uint32_t rate);
  // Files one event the host produced: a report of dropped events sets the
  // lost text; once started, each event is kept with its film time.
  void take(const control::VisualEvent& event);
};

}  // namespace vorn_native_audio::bounce::film
