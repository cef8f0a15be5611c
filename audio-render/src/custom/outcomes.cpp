/*
 * Builds outcomes in place in the first count_ raw cells and destroys exactly those again, and
 * tests drawbar levels and motor values so that NaN, infinity and negative levels are turned away.
 */
#include "audio-render/src/custom/outcomes.h"

#include <cmath>
#include <memory>

namespace vorn_audio_render::custom {

void Outcomes::push(vorn_audio_render::live::Outcome&& outcome) noexcept {
  if (count_ < held_.size()) {
    ::new (static_cast<void*>(held_[count_].bytes)) vorn_audio_render::live::Outcome(std::move(outcome));
    ++count_;
    return;
  }
  overflow_.overflow(std::move(outcome));
}

void Outcomes::clear() noexcept {
  // Emptied outcomes own nothing any more.
  for (std::size_t i = 0; i < count_; ++i) std::destroy_at(&at(i));
  // Zeroing the count lets the destructor call clear() again after an explicit one without
  // destroying a cell twice.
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
