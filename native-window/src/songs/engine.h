// The running session as the song list sees it: capture the open
// arrangement, save it now, load another document in its place. The
// session controller implements it; the song list borrows it for one call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/src/json.h"
#include "base/src/result.h"

namespace vorn_native_window::songs {

struct SongCapture {
  // Identifies the arrangement as it was when captured; only `load` reads it.
  std::array<std::uint64_t, 2> mark{};
  double bpm = 120;  // used when the document to open names no tempo
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual vorn_base::Result<SongCapture> capture() = 0;
  // Returns once current-loop.json holds the open song.
  virtual vorn_base::Result<void> save() = 0;
  // Plays `document` (an empty song when none) in place of the open one and
  // gives the loop revision; on failure the session still plays what it had.
  virtual vorn_base::Result<std::uint64_t> load(const std::optional<vorn_base::json::Value>& document,
                                                std::array<std::uint64_t, 2> mark, double bpm) = 0;
};

}  // namespace vorn_native_window::songs
