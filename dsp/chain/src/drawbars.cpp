/*
 * Stores nine bars and a level as floats and multiplies them only when levels() is called, so the
 * stored bars stay unscaled.
 */
#include "dsp/chain/src/drawbars.h"

namespace vorn_dsp::chain::drawbars {

Drawbars::Drawbars(std::span<const double> values, const vorn_base::ProcessSpec&) noexcept {
  for (std::size_t i = 0; i < rows.size(); ++i) set(i, values[i]);
}

void Drawbars::set(std::size_t index, double value) noexcept {
  // Indices past the level row are ignored.
  if (index < level_row) {
    bars_[index] = static_cast<float>(value);
  } else if (index == level_row) {
    level_ = static_cast<float>(value);
  }
}

std::array<float, 9> Drawbars::levels() const noexcept {
  std::array<float, 9> out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = bars_[i] * level_;
  return out;
}

}  // namespace vorn_dsp::chain::drawbars
