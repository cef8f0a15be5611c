#include "audio-render/src/custom/outcomes.h"

namespace vorn_audio_render::custom {

void Outcomes::push(vorn_instrument::live::Outcome&& outcome) noexcept {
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

}  // namespace vorn_audio_render::custom
