/*
 * Returns 0 for every input and leaves the two writable spans as the caller passed them.
 */
#include "dsp/src/track_render/groups.h"

namespace vorn_dsp::track_groups {

std::size_t assign(std::span<const std::optional<std::uint8_t>, slot_count>, std::span<const std::uint16_t, slot_count>,
                   std::size_t, std::span<std::uint8_t, slot_count>, std::span<std::size_t, slot_count>) noexcept {
  return 0;
}

}  // namespace vorn_dsp::track_groups
