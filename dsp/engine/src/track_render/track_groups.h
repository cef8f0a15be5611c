// Render groups: a prepared block's voices split into at most `limit` groups,
// balancing their render costs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "dsp/blocks/src/topology.h"

namespace vorn_dsp::track_groups {

// Track classes 0 to 5, and 6 for voices that feed no track.
inline constexpr std::uint8_t no_track_class = 6;

// Seeds are present only for render roots. Writes the group of each seeded
// slot and the size of each group; the group count, or 0 when the voices are
// not split.
std::size_t assign(std::span<const std::optional<std::uint8_t>, topology::slots> seeds,
                   std::span<const std::uint16_t, topology::slots> costs, std::size_t limit,
                   std::span<std::uint8_t, topology::slots> group_of, std::span<std::size_t, topology::slots> sizes) noexcept;

}  // namespace vorn_dsp::track_groups
