// The film export's picture source as the layers above read and implement
// it: started once with the plan, then asked for batches of frames until it
// is done or gives up (it gives up itself when the page stops answering or
// the export is stopped). Records of this door's own: the render converts
// the film writer's plan once and moves each batch's frames back to it.
//
// On the song export's render thread; `next` may block it while the page
// draws.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/src/result.h"
#include "native-window/src/view/visuals.h"

namespace vorn_native_window::exports::film {

struct FilmEvent {
  view::VisualEventKind event;
  double at = 0.0;  // seconds from the film's start, never negative
};

struct FilmFrame {
  std::vector<std::uint8_t> bytes;  // one H.264 sample, stored unchanged
  std::uint32_t index = 0;
  bool key = false;
};

struct FilmPlan {
  std::vector<FilmEvent> events;  // by time
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t frame_rate = 0;
  std::uint32_t frames = 0;
};

struct Frames {
  std::vector<FilmFrame> frames;
};
struct Done {
  std::vector<std::uint8_t> configuration;  // the H.264 decoder configuration record
};
struct Failed {
  std::string message;
};
using FilmBatch = std::variant<Frames, Done, Failed>;

class FilmPicture {
 public:
  virtual ~FilmPicture() = default;
  virtual vorn_base::Result<void> start(const FilmPlan& plan) = 0;
  virtual FilmBatch next() = 0;
};

}  // namespace vorn_native_window::exports::film
