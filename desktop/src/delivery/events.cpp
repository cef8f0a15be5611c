/*
 * Converts the session's visual events and levels into page records, and lets several windows read
 * one event stream at their own pace. A window's poll takes the session's new batch, converts it,
 * and appends it to a shared queue from which each window reads past its own cursor, so events
 * fetched by one window's poll also reach the others. The queue has no lock of its own; the poll
 * holds the given mutex around append, read and trim, in that order. Film events and meters are
 * plain conversions that do not touch the queue.
 */
#include "desktop/src/delivery/events.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "desktop/src/delivery/state.h"
#include "native-window/src/view/meters.h"

namespace vorn_desktop::delivery {

namespace protocol = vorn_desktop_protocol;
namespace visual = vorn_native_window::view::visual;
using protocol::Event;

// Positions in the stream are absolute: the entry at place i of the queue has index first_index_ +
// i. Each removal from the front must therefore advance first_index_ by one, or the cursors would
// point at the wrong events.
void EventFan::append(std::vector<Event> events) {
  for (Event& e : events) queue_.push_back(std::move(e));
  // The bound holds even if a window stops reading; that window loses the oldest events. With a
  // capacity of 4 and three events from index 10, appending two removes one and moves first_index_
  // to 11.
  while (queue_.size() > capacity) {
    queue_.pop_front();
    ++first_index_;
  }
}

// Returns copies of what this window has not yet seen and moves its cursor to the end. With five
// events from index 100 the end is 105, so a cursor at 103 yields the last two. A window seen for
// the first time starts at the oldest event still queued.
std::vector<Event> EventFan::read(std::string_view window) {
  const std::uint64_t end = first_index_ + queue_.size();
  auto found = cursors_.find(window);
  // A cursor can lie before the queue when append has dropped events the window never read.
  // Raising it to first_index_ keeps the subtraction below from wrapping.
  const std::uint64_t cursor = found == cursors_.end() ? first_index_ : std::max(found->second, first_index_);
  std::vector<Event> out;
  if (cursor < end) {
    out.reserve(end - cursor);
    for (auto it = queue_.begin() + static_cast<std::ptrdiff_t>(cursor - first_index_); it != queue_.end(); ++it) {
      out.push_back(*it);
    }
  }
  if (found == cursors_.end()) {
    // The cursor is stored even when nothing was returned, so that from now on trim keeps events
    // for this window.
    cursors_.emplace(std::string(window), end);
  } else {
    found->second = end;
  }
  return out;
}

// A window that is gone must be forgotten, or its unmoving cursor would keep trim from releasing
// events until the capacity forces them out. An unknown label does nothing.
void EventFan::forget(std::string_view window) {
  if (auto found = cursors_.find(window); found != cursors_.end()) cursors_.erase(found);
}

// Drops what every known window has read, which is everything before the lowest cursor. With
// first_index_ at 100 and cursors at 103 and 105, three events go. With no cursors the whole queue
// is emptied.
void EventFan::trim() {
  std::uint64_t end = first_index_ + queue_.size();
  for (const auto& [label, cursor] : cursors_) end = std::min(end, cursor);
  while (first_index_ < end && !queue_.empty()) {
    queue_.pop_front();
    ++first_index_;
  }
}

// A loop owner with a track gives text such as "loop:3"; one without a track gives plain "loop".
std::string owner(const vorn_core::note_bus::Owner& o) {
  using Kind = vorn_core::note_bus::Owner::Kind;
  switch (o.kind) {
    case Kind::Player:
      return "player";
    case Kind::Demo:
      return "demo";
    case Kind::Drums:
      return "drums";
    case Kind::Loop:
      break;
  }
  return o.track ? "loop:" + std::to_string(o.track->value) : std::string("loop");
}

Event::Kind wire_kind(const vorn_native_window::view::VisualEventKind& kind) {
  return std::visit(
      [](const auto& k) -> Event::Kind {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, visual::Midi>) {
          return Event::Midi{k.event};
        } else if constexpr (std::is_same_v<K, visual::Reset>) {
          return Event::Reset{k.dropped};
        } else if constexpr (std::is_same_v<K, visual::VoiceOn>) {
          return Event::VoiceOn{.midi = k.midi, .owner = owner(k.owner), .voice = k.voice, .velocity = k.velocity};
        } else if constexpr (std::is_same_v<K, visual::VoiceRefused>) {
          return Event::VoiceRefused{.midi = k.midi, .owner = owner(k.owner)};
        } else if constexpr (std::is_same_v<K, visual::VoiceOff>) {
          return Event::VoiceOff{.midi = k.midi, .owner = owner(k.owner), .voice = k.voice};
        } else if constexpr (std::is_same_v<K, visual::LightOn>) {
          return Event::LightOn{.light = k.light,
                                .midi = k.midi,
                                .owner = owner(k.owner),
                                .velocity = k.velocity,
                                .x = k.x,
                                .y = k.y,
                                .positioned = k.positioned};
        } else if constexpr (std::is_same_v<K, visual::LightOff>) {
          return Event::LightOff{.light = k.light, .midi = k.midi};
        } else if constexpr (std::is_same_v<K, visual::Move>) {
          return Event::Move{.midi = k.midi, .x = k.x, .y = k.y};
        } else if constexpr (std::is_same_v<K, visual::Hit>) {
          return Event::Hit{.pad = k.pad, .velocity = k.velocity, .voice = k.voice, .step = k.step};
        } else {
          // The last branch takes whatever kind is not named above, and it compiles only for one
          // with a face. A new kind without one therefore stops the build until it gets its own
          // branch.
          return Event::Chord{k.face.readout()};
        }
      },
      kind);
}

namespace {

protocol::EventReceipts receipts_of(const vorn_native_window::session::VisualReceipts& r) {
  return protocol::EventReceipts{.received = r.received,
                                 .voice_on = r.voice_on,
                                 .voice_off = r.voice_off,
                                 .light_on = r.light_on,
                                 .light_off = r.light_off,
                                 .moves = r.moves,
                                 .resets = r.resets,
                                 .dropped = r.dropped,
                                 .last_sequence = r.last_sequence,
                                 .last_audio_frame = r.last_audio_frame,
                                 .last_control_seconds = r.last_control_seconds,
                                 .producer_closed = r.producer_closed,
                                 .fault = r.fault};
}

// JSON has no form for infinity or NaN, so such a reading is sent as absent.
std::optional<double> finite(double v) {
  if (!std::isfinite(v)) return std::nullopt;
  return v;
}

}  // namespace

protocol::Events events(const vorn_native_window::session::Handle& handle, std::mutex& fan_mutex, EventFan& fan,
                        std::string_view window) {
  // The status is copied before the batch is taken, so the batch can hold events newer than the
  // status clock. The clock is adjusted for this further down.
  const auto status = handle.snapshot();
  auto batch = handle.take_visual_events();
  std::vector<Event> converted;
  converted.reserve(batch.events.size());
  for (const auto& v : batch.events) {
    const double rate = static_cast<double>(v.sample_rate);
    // The time in seconds comes from the event's own rate: frame 96000 at 48000 is 2.0.
    converted.push_back(Event{.sequence = v.sequence,
                              .audio_frame = v.frame,
                              .audio_time = static_cast<double>(v.frame) / rate,
                              .control_seconds = v.time,
                              .kind = wire_kind(v.kind)});
  }

  protocol::Events out;
  {
    // Reading must come before trimming: for the first window to poll there is no cursor yet, and
    // a trim would discard the events just appended. The conversion above stays outside the lock
    // to keep it short.
    std::lock_guard lock(fan_mutex);
    fan.append(std::move(converted));
    out.events = fan.read(window);
    fan.trim();
  }
  if (status.host) {
    const auto& host = *status.host;
    protocol::AudioClock clock{
        .time = host.audio_seconds, .sample_rate = host.sample_rate, .held = host.held_voices, .leases = host.leases};
    // A page drawing the newest event must not see the clock behind it.
    if (!out.events.empty()) {
      // With the clock at 1.98 and the newest event at 2.0, the clock is sent as 2.0. It is only
      // ever moved forward.
      const double last = out.events.back().audio_time;
      if (!std::isnan(last) && last > clock.time) clock.time = last;
    }
    out.clock = clock;
  }
  // The cast requires the protocol's phases to have the same numeric values as the lifecycle's.
  out.health = health(static_cast<protocol::LifecyclePhase>(handle.lifecycle().phase()), status);
  // These counts come with the batch taken in this call, not with the events this window was
  // given, so the two need not agree.
  out.receipts = receipts_of(batch.receipts);
  return out;
}

// Numbers the events on from `after`: with 40 and three events they get 41 to 43. The frame is
// fixed at 0, and the event's seconds serve as both times.
std::vector<Event> film_events(const std::vector<FilmEvent>& events, std::uint64_t after) {
  std::vector<Event> out;
  out.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) {
    out.push_back(Event{.sequence = after + i + 1,
                        .audio_frame = 0,
                        .audio_time = events[i].seconds,
                        .control_seconds = events[i].seconds,
                        .kind = wire_kind(events[i].kind)});
  }
  return out;
}

protocol::Meters meters(const std::optional<vorn_native_window::view::Meters>& levels) {
  protocol::Meters m;
  // Without levels the page gets a default record, not an error.
  if (!levels) return m;
  m.audio_time = levels->audio_seconds;
  m.peak = levels->peak;
  m.rms = levels->rms;
  // Without a block, the strips, drums and spectrum stay unset, which differs from a block whose
  // list of strips is empty.
  if (const auto& block = levels->block) {
    std::vector<protocol::MeterReading> strips;
    for (const auto& s : block->strips) strips.push_back({finite(s.peak), finite(s.rms)});
    m.strips = std::move(strips);
    m.drums = protocol::MeterReading{finite(block->drums.peak), finite(block->drums.rms)};
    if (std::isfinite(block->reduction)) m.output_reduction_db = block->reduction;
    m.rack_reductions_db = block->racks;
    if (const auto& spectrum = block->spectrum) {
      m.spectrum = protocol::SpectrumReading{.strip = spectrum->strip,
                                             .bands = {spectrum->bands.begin(), spectrum->bands.end()}};
    }
  }
  return m;
}

protocol::Meters meters(const vorn_native_window::session::Status& status) {
  return meters(vorn_native_window::view::meters(status));
}

protocol::Meters meters(const vorn_native_window::session::Handle& handle) { return meters(handle.snapshot()); }

}  // namespace vorn_desktop::delivery
