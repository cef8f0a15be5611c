// The page's short-lived happenings and levels: the session's visual events
// fanned out to every window through one queue in which each window keeps its
// own read position, and the meters of a fresh snapshot.
//
// Threads: the main thread answers both polls and the window event handler.
// `EventFan` is not thread-safe: `Desktop` keeps it behind its own mutex,
// which `events` takes only after the session's snapshot and visual events
// have been copied, so no session lock is ever held with it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/note_bus/note_bus.h"
#include "desktop-protocol/src/events/events.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/view/meters.h"
#include "native-window/src/view/visuals.h"

namespace vorn_desktop::delivery {

class EventFan {
 public:
  static constexpr std::size_t capacity = 4096;

  // Queues the events, oldest dropped beyond the capacity.
  void append(std::vector<vorn_desktop_protocol::Event> events);
  // What the window has not read yet; it has read everything queued after.
  std::vector<vorn_desktop_protocol::Event> read(std::string_view window);
  // The window is gone: it holds nothing back any more.
  void forget(std::string_view window);
  // Drops every event that each window has read (all of them without one).
  void trim();

  std::size_t queued() const noexcept { return queue_.size(); }
  std::uint64_t first_index() const noexcept { return first_index_; }

 private:
  std::deque<vorn_desktop_protocol::Event> queue_;
  std::uint64_t first_index_ = 0;
  std::map<std::string, std::uint64_t, std::less<>> cursors_;
};

// "player", "demo", "drums", "loop", or "loop:" and the track.
std::string owner(const vorn_core::note_bus::Owner& owner);
vorn_desktop_protocol::Event::Kind wire_kind(const vorn_native_window::view::VisualEventKind& kind);

// The events poll of one window, `close_request` left for its caller.
vorn_desktop_protocol::Events events(const vorn_native_window::session::Handle& handle, std::mutex& fan_mutex,
                                     EventFan& fan, std::string_view window);

// One event of a film, at its time in the film.
struct FilmEvent {
  vorn_native_window::view::VisualEventKind kind;
  double seconds = 0;
};
// A film's events as page events numbered after `after`, timed by the film.
std::vector<vorn_desktop_protocol::Event> film_events(const std::vector<FilmEvent>& events, std::uint64_t after);

// The page's record of the session's levels; zero and null without them.
vorn_desktop_protocol::Meters meters(const std::optional<vorn_native_window::view::Meters>& levels);
vorn_desktop_protocol::Meters meters(const vorn_native_window::session::Status& status);
vorn_desktop_protocol::Meters meters(const vorn_native_window::session::Handle& handle);

}  // namespace vorn_desktop::delivery
