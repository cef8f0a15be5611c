// The film the page draws for a video export: its frame size, rate and count,
// and the song's visual events to replay, timed in film seconds. Text only.
#pragma once

#include <cstdint>
#include <vector>

#include "base/src/json_writer.h"
#include "desktop-protocol/src/events/events.h"

namespace vorn_desktop_protocol::exports {

struct FilmJob {
  std::uint32_t token = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 0;
  std::uint32_t frames = 0;
  std::uint32_t bit_rate = 0;
  // "audioFrame" 0; "audioTime" and "controlSeconds" the film time.
  std::vector<Event> events;
};

inline void put(vorn_base::json::TextWriter& out, const FilmJob& job) {
  out.begin_object();
  write::member(out, "token", job.token);
  write::member(out, "width", job.width);
  write::member(out, "height", job.height);
  write::member(out, "fps", job.fps);
  write::member(out, "frames", job.frames);
  write::member(out, "bitRate", job.bit_rate);
  write::member(out, "events", job.events);
  out.end_object();
}

}  // namespace vorn_desktop_protocol::exports
