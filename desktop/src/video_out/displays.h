// The displays the video-out window may take: each display's logical frame,
// its identifier, and the list offered, which leaves out the display that
// shows the main window. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/src/shell/window.h"

namespace vorn_desktop::video_out {

struct Frame {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Physical position and size over the scale, rounded half away from zero and
// held to the ranges (NaN gives 0).
Frame logical(const vorn_platform::shell::Display& display);

// "Studio-(1512, 0, 2560, 1440)"; "Display" for a display without a name.
std::string id(const vorn_platform::shell::Display& display);

// (identifier, label) of every display but the main window's; none when that
// display is not known.
std::vector<std::pair<std::string, std::string>> choices(const std::vector<vorn_platform::shell::Display>& displays,
                                                         const std::optional<vorn_platform::shell::Display>& main);

}  // namespace vorn_desktop::video_out
