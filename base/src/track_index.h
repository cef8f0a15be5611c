// The position of a track, one type from the looper's play schedule to the
// renderer's start, so a track never changes meaning or width on its way.
// A stored document keeps the number as a double; the looper reads it into
// this type once, where it builds the schedule. The note bus keeps the
// 32 bits its owners hold, through `narrow`.
#pragma once

#include <algorithm>
#include <compare>
#include <cstdint>
#include <limits>

namespace vorn_base {

struct TrackIndex {
  std::uint64_t value = 0;

  constexpr TrackIndex() noexcept = default;
  constexpr explicit TrackIndex(std::uint64_t track) noexcept : value(track) {}
  friend constexpr auto operator<=>(TrackIndex, TrackIndex) = default;
};

// Saturating: a track past the 32 bits stays past every track that fits.
constexpr std::uint32_t narrow(TrackIndex track) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(track.value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace vorn_base
