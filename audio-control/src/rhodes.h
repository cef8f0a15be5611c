// The tine voices' side of a voice request: one tine control program per
// request, driven with inputs made from the host's answers, its questions
// answered from the voice's own record and its commands turned into the
// renderer's voice commands for the voice's modes. The controls of
// one voice's requests share the voice's `TineShared`, through which a
// release, a stop and the end each claim the voice once. Control thread
// only; no allocation but the request's frame.
#pragma once

#include <cstdint>
#include <optional>

#include "audio-control/src/link.h"
#include "core/src/rhodes_control.h"

namespace vorn_audio_control::session::detail {
class Cell;
}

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
  // The latest timer and the audio time it stands for (the time last asked
  // plus its delay).
  std::uint32_t timer = 0;
  double timer_due = 0.0;

  bool held_note() const noexcept { return !released && !stopped; }
};

// One request's tine control, with what it needs to be undone.
struct Request {
  Request(std::uint8_t request, std::optional<double> number) noexcept : control(request), number(number) {}
  vorn_core::rhodes_control::Control control;
  // The stored mark the control asks about: the request's time (a release
  // at a later time waits for it) or its value (a bend, a level).
  std::optional<double> number;
  bool finished = false;
  // The release marks before the request, for the session's rollback.
  bool released_before = false;
  bool stopped_before = false;
};

// The timer delay: a voice with a ring time waits for it on top of the step's delay.
double ring_delay(bool ring_known, double ring_seconds, double step_ms, bool final_delay = false) noexcept;

// Runs the request's control on the cell's tine voice to its end; true when
// the voice ended on the way.
session::Task<session::Result<bool>> run(session::Link& link, const session::detail::Cell& cell, Request& request);

// Interrupts the request's control, finishes it and puts the release marks
// back as they were before it.
void cancel(Control& control, Request& request) noexcept;

}  // namespace vorn_audio_control::rhodes
