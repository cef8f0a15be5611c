/*
 * Drives a voice's stepped control in two layers. The inner one advances it under an exclusive
 * borrow, answers what the voice's record can, and returns the first thing only the host can do.
 * The outer coroutine drops the borrow, posts that as an effect, waits, and feeds the answer into
 * the next step until the control finishes or something is refused. The cell may change during a
 * wait, so the voice is checked again at each borrow. Cancelling interrupts an unfinished request
 * and restores the flags it began with.
 */
#include "audio-control/src/rhodes.h"

#include <variant>

#include "audio-control/src/cell.h"

namespace vorn_audio_control::rhodes {
namespace {

namespace rc = vorn_core::rhodes_control;
namespace render = vorn_dsp::render;
namespace rv = vorn_audio_render::voice;
namespace effect = session::effect;
using session::Link;
using Out = rc::OutputKind;

constexpr std::uint32_t slot_count = 6;

// What the control asks of the host next.
namespace ask {
struct Time {};
struct Gain {};
struct Timer {
  double delay_ms = 0.0;
};
struct Rest {};
struct Finished {};
struct Refused {};
}  // namespace ask
using Ask = std::variant<rv::Render, ask::Time, ask::Gain, ask::Timer, ask::Rest, ask::Finished, ask::Refused>;

// Steps the control with `input`, answering what the voice's own record
// answers, until it asks something of the host or ends.
Ask next(const Link& link, Control& c, Request& r, rc::ControlInput input) noexcept {
  const rv::Address voice{link.slot, link.generation};
  // Marking the request finished keeps a later cancel from advancing the control again.
  const auto refuse = [&r] {
    r.finished = true;
    return ask::Refused{};
  };
  for (;;) {
    const rc::ControlOutput o = r.control.advance(c.shared, input);
    // Plain proceed is the default answer; the cases below replace it where the control asked a
    // question.
    input = rc::ControlInput::proceed();
    switch (o.kind) {
      case Out::Yield: return ask::Time{};
      case Out::CompareTime: input = rc::ControlInput::of_answer(r.number && o.x0 < *r.number); break;
      case Out::StoredTime:
      case Out::StoredTimeAgain:
        if (!r.number) return refuse();
        input = rc::ControlInput::of_number(*r.number);
        break;
      case Out::AskDuration: input = rc::ControlInput::of_number(c.profile_value); break;
      case Out::Scheduled:
      case Out::Sounding:
      case Out::Prepare: break;
      case Out::Holding: return ask::Gain{};
      case Out::GainFrom: c.held = Held{o.x0, o.x1}; break;
      case Out::GainTo:
        if (o.x0 != 0.0001 || !c.held) return refuse();
        // The ramp starts where the last GainFrom left off and lasts the difference: held at 2.0
        // and ending at 2.5 gives 0.5.
        return rv::Render{voice, render::TineEnvelope{c.held->time, c.held->level, o.x1 - c.held->time}};
      case Out::AskSlotCount: input = rc::ControlInput::count(slot_count); break;
      // Walks the slots in order and ends with 0: 0 gives 1, 5 gives 6, 6 gives 0.
      case Out::AskSlot: input = rc::ControlInput::slot(o.n < slot_count ? o.n + 1 : 0); break;
      case Out::OfferSlot: input = rc::ControlInput::of_answer(o.n >= 1 && o.n <= 4); break;
      case Out::TakeSlot: c.taken = o.n; break;
      case Out::SlotBend:
        if (!c.taken) return refuse();
        // Slots count from 1 and the renderer's modes from 0, so taken slot 1 bends mode 0.
        return rv::Render{voice, render::SetModePitch{*c.taken - 1, o.x0, o.x1, o.x2}};
      case Out::Level:
        if (!r.number) return refuse();
        return rv::Render{voice, render::SetLevel{*r.number, o.x0, o.x1}};
      case Out::SlotRelease:
        // Slots 1 to 5 become modes 0 to 4. Slot 6 sends no command: here it answers with an
        // interrupt, while SlotSilence just proceeds.
        if (o.n > 5) {
          input = rc::ControlInput::interrupt();
          break;
        }
        return rv::Render{voice, render::SetModeEnd{o.n - 1, o.x0}};
      case Out::SlotSilence:
        if (o.n > 5) break;
        return rv::Render{voice, render::StopModeNow{o.n - 1}};
      case Out::SilenceAll: return rv::Render{voice, render::EndVoiceNow{}};
      case Out::Rest: return ask::Rest{};
      case Out::Timer: return ask::Timer{ring_delay(c.ring_known, c.ring_seconds, o.x0)};
      case Out::Finished: r.finished = true; return ask::Finished{};
      case Out::Aborted:
        // An interrupted release or stop did not happen.
        c.released = r.released_before;
        c.stopped = r.stopped_before;
        return refuse();
      case Out::Unexpected: return refuse();
    }
  }
}

// The cell's tine control; none when the cell holds another voice.
Control* tine_of(const Link& link, const session::detail::Borrow& write) noexcept {
  Voice& v = write.voice();
  // Identity comes first, since a reused cell could hold another voice with the same kind of
  // control.
  if (!link.same_voice(v.owner, v.slot, v.generation)) return nullptr;
  return std::get_if<Control>(&v.control);
}

}  // namespace

double ring_delay(bool ring_known, double ring_seconds, double step_ms, bool final_delay) noexcept {
  // A known ring of 2 s and a step of 50 ms give 2050 ms; a final delay, or an unknown ring, gives
  // just the 50.
  return ring_known && !final_delay ? ring_seconds * 1000.0 + step_ms : step_ms;
}

void cancel(Control& control, Request& r) noexcept {
  // Interrupted, the control gives its claim on the shared mode back (or,
  // past a fixed plan's start, hands it on); what it asks after that is dropped.
  if (!r.finished) {
    rc::ControlInput interrupt = rc::ControlInput::interrupt();
    r.control.advance(control.shared, interrupt);
  }
  control.released = r.released_before;
  control.stopped = r.stopped_before;
  r.finished = true;
}

// The result is true if the control came to rest, and so posted Ended, before it finished.
session::Task<session::Result<bool>> run(Link& link, const session::detail::Cell& cell, Request& r) {
  rc::ControlInput input = rc::ControlInput::proceed();
  bool ended = false;
  for (;;) {
    Ask step = ask::Refused{};
    {
      // The borrow must end with this block: held across a wait, it would abort the next borrow of
      // the cell.
      const session::detail::Borrow write(cell, true);
      Control* c = tine_of(link, write);
      if (c == nullptr) co_return session::refused();
      step = next(link, *c, r, input);
    }
    input = rc::ControlInput::proceed();
    if (auto* command = std::get_if<rv::Render>(&step)) {
      session::Ask asked(link, effect::Command{std::move(*command)});
      VORN_CO_CHECK(session::queued(co_await asked));
    } else if (std::holds_alternative<ask::Time>(step)) {
      session::Ask asked(link, effect::Now{});
      VORN_CO_TRY(time, session::time_of(co_await asked));
      const session::detail::Borrow write(cell, true);
      Control* c = tine_of(link, write);
      if (c == nullptr) co_return session::refused();
      // The clock is stored before the control advances again, and the timer's due time is later
      // counted from it.
      c->shared.now = time;
      // A release at a given time releases then; everything else happens now.
      if (r.control.request() == 0 && r.control.state() == 1) c->released = true;
      if (r.control.request() == 1 && r.control.state() == 2) c->stopped = true;
      input = rc::ControlInput::of_number(time);
    } else if (std::holds_alternative<ask::Gain>(step)) {
      session::Ask asked(link, effect::RhodesGain{link.slot, link.generation});
      VORN_CO_TRY(answer, co_await asked);
      const auto* gain = std::get_if<session::reply::Gain>(&answer);
      if (gain == nullptr) co_return session::refused();
      // With no level reported for the slot, the control goes on from full gain, 1.0.
      input = rc::ControlInput::of_number(gain->level ? static_cast<double>(*gain->level) : 1.0);
    } else if (const auto* timer = std::get_if<ask::Timer>(&step)) {
      const double delay_ms = timer->delay_ms;
      session::Ask asked(link, effect::StartTimer{link.voice_id, delay_ms});
      VORN_CO_TRY(id, session::timer_of(co_await asked));
      const session::detail::Borrow write(cell, true);
      // If the cell has moved on, the id is not stored, and the next pass refuses. Otherwise a
      // clock of 10 s and a delay of 2050 ms make the timer due at 12.05 s.
      if (Control* c = tine_of(link, write)) {
        c->timer = id;
        c->timer_due = c->shared.now + delay_ms / 1000.0;
      }
    } else if (std::holds_alternative<ask::Rest>(step)) {
      // Rest does not end the run; the control is stepped on until it reports Finished.
      ended = true;
      session::Ask asked(link, effect::Ended{link.voice_id});
      VORN_CO_CHECK(session::carried(co_await asked));
    } else if (std::holds_alternative<ask::Finished>(step)) {
      co_return ended;
    } else {
      co_return session::refused();
    }
  }
}

}  // namespace vorn_audio_control::rhodes
