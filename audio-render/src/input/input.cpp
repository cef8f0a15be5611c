/*
 * Checks that each input stream is empty or covers the whole buffer and that both side inputs are
 * finite, and cleans track frames one by one as they are read.
 */
#include "audio-render/src/input/input.h"

#include <algorithm>
#include <cmath>

#include "base/src/invariant.h"

namespace vorn_audio_render::input {

namespace {

// Louder than any track sound plausibly gets, low enough that the strips
// after it cannot overflow.
constexpr float track_limit = 16.0f;

bool covers(vorn_base::ConstFrames s, std::size_t frames) noexcept { return s.empty() || s.size() == frames; }

bool finite(vorn_base::ConstFrames s) noexcept {
  return std::ranges::all_of(s, [](const vorn_base::Frame& f) { return std::isfinite(f.left) && std::isfinite(f.right); });
}

// Finiteness is tested first because clamp would pass a NaN through. NaN and infinity become
// silence, while 20.0 becomes 16.0.
float clean(float x) noexcept { return std::isfinite(x) ? std::clamp(x, -track_limit, track_limit) : 0.0f; }

}  // namespace

bool InputBuses::valid(std::size_t frames) const noexcept {
  if (!covers(mix_input, frames) || !covers(monitor_input, frames)) return false;
  if (!std::ranges::all_of(buses, [frames](vorn_base::ConstFrames s) { return covers(s, frames); })) return false;
  return finite(mix_input) && finite(monitor_input);
}

std::optional<vorn_base::Frame> InputBuses::track(std::size_t track, std::size_t index) const noexcept {
  VORN_INVARIANT(track < buses.size(), "an input track is 0 to 5");
  const vorn_base::ConstFrames s = buses[track];
  // An empty stream has size 0, so even index 0 yields nothing here.
  if (index >= s.size()) return std::nullopt;
  return vorn_base::Frame{clean(s[index].left), clean(s[index].right)};
}

}  // namespace vorn_audio_render::input
