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

// Which rule a block's voices are grouped by: the live renderer's, which
// keeps small blocks whole since a fork-join's cost may miss the deadline,
// or an offline render's, where only the wall time counts and a few voices
// are worth splitting when they cost enough.
enum class Rule : std::uint8_t { live, offline };

// The offline rule: as many groups as the limit allows, up to one a voice
// and one for each 16 of cost, placed as `assign` places them; 0 when fewer
// than two would form.
std::size_t spread(std::span<const std::optional<std::uint8_t>, topology::slots> seeds,
                   std::span<const std::uint16_t, topology::slots> costs, std::size_t limit,
                   std::span<std::uint8_t, topology::slots> group_of, std::span<std::size_t, topology::slots> sizes) noexcept;

}  // namespace vorn_dsp::track_groups
