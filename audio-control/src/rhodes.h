// The tine voices' side of a voice operation: one tine control program per
// request, driven with inputs made from the session's replies, its
// questions answered from the voice's own record and its commands turned
// into the renderer's voice commands for the voice's modes. The controls of
// one voice's requests share the voice's `TineShared`, through which a
// release, a stop and the end each claim the voice once. Control thread
// only; no allocation.
#pragma once

#include <cstdint>
#include <optional>

#include "audio-control/src/messages.h"
#include "core/src/rhodes_control.h"

namespace vorn_audio_control::rhodes {

using vorn_core::rhodes_control::TineShared;

// The starting gain a control remembered: level and time.
struct Held {
  double level = 0.0;
  double time = 0.0;
};

// A tine voice's control record.
struct Control {
  bool ring_known = false;
  double ring_seconds = 0.0;
  double profile_value = 0.0;  // the duration answer: the tine's release
  std::optional<Held> held;
  std::optional<std::uint32_t> taken;  // the slot a bend took, 1..6
  bool released = false;               // a release began
  bool stopped = false;                // a stop began
  TineShared shared{};                 // for every request's control of this voice

  bool held_note() const noexcept { return !released && !stopped; }
};

enum class Asked : std::uint8_t { Nothing, Time, Gain, Timer };

struct Step {
  Step(std::uint8_t request, std::optional<double> number) noexcept : control(request), number(number) {}
  vorn_core::rhodes_control::Control control;
  // The stored mark the control asks about: the request's time (a release
  // at a later time waits for it) or its value (a bend, a level).
  std::optional<double> number;
  Asked asked = Asked::Nothing;
  bool finished = false;
  // The release marks before the step, for the session's rollback.
  bool released_before = false;
  bool stopped_before = false;
};

// The timer delay: a voice with a ring time waits for it on top of the step's delay.
double ring_delay(bool ring_known, double ring_seconds, double step_ms, bool final_delay = false) noexcept;

// Fills `out` with the step's effect.
void advance(session::VoiceEffect& out, Control& control, Step& step, const session::VoiceReply& reply,
             std::uint32_t slot, std::uint32_t generation, double profile_value, double ring_seconds,
             bool ring_known) noexcept;

// Interrupts the step's control, finishes the step and puts the release
// marks back as they were before it.
void cancel(Control& control, Step& step) noexcept;

}  // namespace vorn_audio_control::rhodes
