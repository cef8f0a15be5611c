// What the audio thread hands back to the host for freeing, and the boxed
// live plan that travels in an install packet.
#pragma once

#include <memory>
#include <new>
#include <utility>
#include <variant>

#include "dsp/mixer/src/parts.h"
#include "dsp/voices/src/blocks.h"
#include "instrument/src/live/plan_box.h"

namespace vorn_audio_render {

using PlanBox = vorn_instrument::live::PlanBox;

namespace live {

// Something that leaves the audio thread to be released by the host.
struct Retired {
  std::variant<PlanBox, vorn_dsp::blocks::PreparedBurst, vorn_dsp::mixer::ChainPtr,
               std::unique_ptr<vorn_dsp::mixer::VolumeProgram>>
      item;
};

}  // namespace live

using Retired = live::Retired;

inline Retired retired_chain(vorn_dsp::mixer::ChainPtr chain) { return Retired{std::move(chain)}; }
inline Retired retired_program(std::unique_ptr<vorn_dsp::mixer::VolumeProgram> program) {
  return Retired{std::move(program)};
}

// Gives an item up without freeing it: the audio thread's very last resort.
// The value is moved into storage whose destructor never runs.
template <class T>
void abandon(T& value) noexcept {
  union Hold {
    T held;
    Hold() noexcept {}
    ~Hold() {}
  } hold;
  ::new (static_cast<void*>(&hold.held)) T(std::move(value));
}

}  // namespace vorn_audio_render
