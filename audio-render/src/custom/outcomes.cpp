#include "audio-render/src/custom/outcomes.h"

#include <cmath>

namespace vorn_audio_render::custom {

void Outcomes::push(vorn_audio_render::live::Outcome&& outcome) noexcept {
  if (count_ < held_.size()) {
    held_[count_++].emplace(std::move(outcome));
    return;
  }
  overflow_.overflow(std::move(outcome));
}

void Outcomes::clear() noexcept {
  // Emptied outcomes own nothing any more.
  for (std::size_t i = 0; i < count_; ++i) held_[i].reset();
  count_ = 0;
}

bool drawbars_valid(const std::array<float, 9>& levels) noexcept {
  for (float level : levels)
    if (!std::isfinite(level) || level < 0.0f) return false;
  return true;
}

bool motor_valid(const vorn_dsp::chain::motor::BarMotor& m) noexcept {
  return std::isfinite(m.phase) && std::isfinite(m.rate) && m.rate >= 0.0 && m.depth >= 0.0 && m.depth <= 1.0;
}

}  // namespace vorn_audio_render::custom
