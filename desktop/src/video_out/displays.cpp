/*
 * Turns each display into a logical frame, and builds both the identifier and the comparison with
 * the main window's display on that frame.
 */
#include "desktop/src/video_out/displays.h"

#include <cmath>
#include <limits>

namespace vorn_desktop::video_out {

namespace {

template <typename T>
T held(double v) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for it as for a
  // value out of range. For int32, -2.5 gives -3 and 1e12 gives 2147483647.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  if (r <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (r >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(r);
}

}  // namespace

Frame logical(const vorn_platform::shell::Display& d) {
  return Frame{.x = held<std::int32_t>(d.position.x / d.scale),
               .y = held<std::int32_t>(d.position.y / d.scale),
               .width = held<std::uint32_t>(d.size.width / d.scale),
               .height = held<std::uint32_t>(d.size.height / d.scale)};
}

std::string id(const vorn_platform::shell::Display& d) {
  const Frame f = logical(d);
  return d.name.value_or("Display") + "-(" + std::to_string(f.x) + ", " + std::to_string(f.y) + ", " +
         std::to_string(f.width) + ", " + std::to_string(f.height) + ")";
}

std::vector<std::pair<std::string, std::string>> choices(const std::vector<vorn_platform::shell::Display>& displays,
                                                         const std::optional<vorn_platform::shell::Display>& main) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!main) return out;
  const Frame shown = logical(*main);
  for (const auto& d : displays) {
    const Frame f = logical(d);
    // Displays are told apart by frame alone, so one with the same frame as the main display is
    // left out with it.
    if (f == shown) continue;
    // Counts the entries already offered: after the main display and one named "Studio", an
    // unnamed display becomes "Display 2".
    const std::string name = d.name.value_or("Display " + std::to_string(out.size() + 1));
    out.emplace_back(id(d), name + " \u00B7 " + std::to_string(f.width) + " \u00D7 " + std::to_string(f.height));
  }
  return out;
}

}  // namespace vorn_desktop::video_out
