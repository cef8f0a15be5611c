// The stock voices' side of a voice operation: steps the landed
// `VoiceControl` and turns each of its steps into a session effect, or
// answers it at once from the voice's own records (its attached sources and
// detunes). Control thread only; allocates nothing (a bend's first use of a
// mode remembers its pitch in the control's map).
#pragma once

#include <array>
#include <cstdint>

#include "audio-control/src/messages.h"
#include "dsp/voices/src/voice_control.h"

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

// What the last step asked, so that a reply can be checked against it.
enum class Asked : std::uint8_t { Nothing, Time, Timer };

struct Step {
  explicit Step(ControlRequest request) noexcept : operation(request) {}
  ControlOperation operation;
  Asked asked = Asked::Nothing;
  double due = 0.0;  // of the timer asked for
};

// Fills `out` with the step's effect.
void advance(session::VoiceEffect& out, Control& control, Step& step, const session::VoiceReply& reply,
             std::uint32_t slot, std::uint32_t generation, std::uint32_t attached_mask,
             const std::array<double, source_count>& detunes) noexcept;

// Finishes the step and undoes a release it had begun (releasing goes back to held).
void cancel(Control& control, Step& step) noexcept;

}  // namespace vorn_audio_control::suite
