// The count-in bars a player may choose.
#pragma once

namespace vorn_core::settings {

// Exactly 0, 1 or 2 bars.
constexpr bool valid_count_in(double bars) noexcept { return bars == 0 || bars == 1 || bars == 2; }

}  // namespace vorn_core::settings
