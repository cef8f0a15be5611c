// Which thread of the offline render's mix stage runs the output guard.
#pragma once

#include <cstdint>

namespace vorn_audio_render::output {

// `adaptive` follows the measured pace; the others fix it, `alternating`
// moving it every few blocks so that tests cross the hand-over both ways.
enum class GuardPlacement : std::uint8_t { adaptive, guard_thread, mix_thread, alternating };

}  // namespace vorn_audio_render::output
