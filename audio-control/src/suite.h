// The stock voices' side of a voice request: runs the landed `VoiceControl`
// and turns each of its steps into an effect for the host, or answers it at
// once from the voice's own records (its attached sources and detunes).
// Control thread only; allocates nothing but its step's frame (a bend's first
// use of a mode remembers its pitch in the control's map).
#pragma once

#include <array>
#include <cstdint>

#include "audio-control/src/link.h"
#include "dsp/voices/src/voice_control.h"

namespace vorn_audio_control {
struct Voice;
namespace session::detail {
class Cell;
}
}  // namespace vorn_audio_control

namespace vorn_audio_control::suite {

using vorn_dsp::voice_control::ControlOperation;
using vorn_dsp::voice_control::ControlRequest;
using vorn_dsp::voice_control::VoiceControl;

inline constexpr std::size_t source_count = 11;
inline constexpr std::size_t timer_room = 4;

struct Timer {
  session::TimerId id = 0;
  double due = 0.0;  // seconds
};

// A stock voice's control: the control itself and its timers by due time.
struct Control {
  VoiceControl control;
  std::array<Timer, timer_room> timers{};
  std::uint8_t timer_count = 0;

  // 0 held, 1 releasing, 2 released, 3 ended.
  std::uint8_t release_state() const noexcept { return control.phase; }
};

// Runs the request's control on the cell's stock voice to its end; true when
// the voice ended on the way.
session::Task<session::Result<bool>> run(session::Link& link, const session::detail::Cell& cell,
                                         ControlOperation& operation);

// Finishes the operation and undoes a release it had begun (releasing goes back to held).
void cancel(Control& control, ControlOperation& operation) noexcept;

}  // namespace vorn_audio_control::suite
