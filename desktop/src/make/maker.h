// The instrument maker as the drags and the windows reach it: told when a
// recording hovers over the main window, when the drag leaves, when files are
// dropped for it and when its window opens or closes. Until the maker itself
// lands each call does nothing and it has no state to show.
//
// Threads: called on the main thread (drags, window events) and from the
// panel command's task; an implementation guards its own state.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "desktop-protocol/src/state/library.h"

namespace vorn_desktop::make {

class Maker {
 public:
  virtual ~Maker() = default;
  // Unless busy, shows the drop hint for the first usable recording.
  virtual void hovering(const std::vector<std::filesystem::path>& paths) { (void)paths; }
  // Unless busy, clears the drop hint.
  virtual void left() {}
  // Starts making an instrument from the dropped recording, or says why not.
  virtual void dropped(const std::vector<std::filesystem::path>& paths) { (void)paths; }
  virtual void window(bool open) { (void)open; }
  virtual std::optional<vorn_desktop_protocol::InstrumentCapture> state() const { return std::nullopt; }
};

}  // namespace vorn_desktop::make
