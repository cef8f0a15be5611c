// Names shared by the control side and the render-side piano sample store.
#pragma once

#include <cstdint>

namespace vorn_dsp::piano::resources {

inline constexpr std::uint16_t slot_count = 256;

// One installation of a sample into one slot of the render-side store. The
// generation is never 0 and the slot is 1 to 256; carried as one value so no
// caller can swap the two.
struct SampleToken {
  std::uint32_t generation = 0;
  std::uint16_t slot = 0;

  friend constexpr bool operator==(const SampleToken&, const SampleToken&) = default;

  constexpr bool well_formed() const noexcept { return generation != 0 && slot >= 1 && slot <= slot_count; }
};

}  // namespace vorn_dsp::piano::resources
