// An optional frame made in registers.
//
// Built field by field, GCC writes a returned std::optional<Frame> to the
// stack and reads it back wider than it wrote, which stalls the caller's load
// on every frame of every voice. Cast whole from the library's layout (the
// frame, then the engaged flag) it leaves in registers. The layout is
// libstdc++'s; a test holds it.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>

#include "base/src/frame.h"

namespace vorn_dsp::resonator_piano {

struct EngagedFrame {
  vorn_base::Frame frame;
  std::uint32_t engaged;
};
static_assert(sizeof(EngagedFrame) == sizeof(std::optional<vorn_base::Frame>));
static_assert(alignof(EngagedFrame) == alignof(std::optional<vorn_base::Frame>));

inline std::optional<vorn_base::Frame> engaged(bool sounds, vorn_base::Frame frame) noexcept {
  return std::bit_cast<std::optional<vorn_base::Frame>>(EngagedFrame{sounds ? frame : vorn_base::Frame{}, sounds ? 1u : 0u});
}

}  // namespace vorn_dsp::resonator_piano
