// What the audio thread hands back to the host for freeing, and the boxed
// live plan that travels in an install packet.
#pragma once

#include <memory>
#include <variant>

#include "dsp/mixer/src/parts.h"

namespace vorn_audio_render {

// Stand-in until the live plans land.
struct PlanStandIn {};
using PlanBox = std::unique_ptr<PlanStandIn>;
using Retired = std::variant<PlanBox, vorn_dsp::mixer::ChainPtr, std::unique_ptr<vorn_dsp::mixer::VolumeProgram>>;

// Gives an item up without freeing it: the audio thread's last resort when
// the retired ring is full.
template <class T>
void abandon(std::unique_ptr<T>& owned) noexcept {
  (void)owned.release();
}

inline Retired retired_chain(vorn_dsp::mixer::ChainPtr chain) { return Retired(std::move(chain)); }
inline Retired retired_program(std::unique_ptr<vorn_dsp::mixer::VolumeProgram> program) {
  return Retired(std::move(program));
}

}  // namespace vorn_audio_render
