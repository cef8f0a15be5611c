// The renderer's plan slots and the instrument buses they play on: what a
// header that only counts slots or buses needs, without the plan itself.
#pragma once

#include <cstdint>

namespace vorn_instrument::live {

inline constexpr std::uint32_t plan_slots = 12;
inline constexpr std::uint64_t first_plan_bus = 9;  // slot entries 0..11 govern buses 9..20
inline constexpr double max_tail_seconds = 60.0;

// The longest tail honoured at `rate`: 60 s of frames, truncated; 0 for a
// rate that is negative or not a number.
std::uint64_t max_tail_frames(double rate) noexcept;

}  // namespace vorn_instrument::live
