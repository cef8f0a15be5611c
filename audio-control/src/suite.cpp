/*
 * Carries a request on a stock voice through its control, one step at a time. `next` advances the
 * control under a borrow and answers what the voice's record can answer; what is left goes to
 * `run`, which turns it into a renderer command through `command_of` or into a question or notice
 * for the host. The host's answer becomes the event for the following step, until the control
 * reports Done. No borrow is held while `run` waits for the host.
 */
#include "audio-control/src/suite.h"

#include <bit>
#include <optional>
#include <type_traits>
#include <variant>

#include "audio-control/src/cell.h"

namespace vorn_audio_control::suite {
namespace {

namespace vc = vorn_dsp::voice_control;
namespace render = vorn_dsp::render;
namespace rv = vorn_audio_render::voice;
namespace effect = session::effect;
using session::Link;
using session::Result;
using session::Task;

// Sources are numbered from 1; the engine counts its modes from 0.
std::uint64_t mode_index(std::uint32_t source) noexcept { return source == 0 ? 0 : source - 1; }

// The position (from 1) of the k-th set bit among bits 0..9.
std::optional<std::uint32_t> sounding_source(std::uint32_t mask, std::uint64_t k) noexcept {
  // For mask 0b10110 the set bits are 1, 2 and 4, so k = 1 passes bit 1, stops at bit 2 and gives
  // source 3. A k at or past the number of set bits gives none.
  for (std::uint32_t bit = 0; bit < 10; ++bit) {
    if (((mask >> bit) & 1u) == 0) continue;
    if (k == 0) return bit + 1;
    --k;
  }
  return std::nullopt;
}

// Closes the gap without changing the order, because `keep_timer` takes the first entry for the
// oldest. From ids 7, 8, 9, forgetting 8 leaves 7, 9 and a count of 2. An unknown id changes
// nothing.
void forget_timer(Control& c, session::TimerId id) noexcept {
  for (std::uint8_t i = 0; i < c.timer_count; ++i) {
    if (c.timers[i].id != id) continue;
    for (std::uint8_t j = i; j + 1 < c.timer_count; ++j) c.timers[j] = c.timers[j + 1];
    --c.timer_count;
    return;
  }
}

// Dropping the oldest touches this record alone; the host is not asked to clear that timer.
void keep_timer(Control& c, Timer timer) noexcept {
  if (c.timer_count == timer_room) forget_timer(c, c.timers[0].id);  // the oldest gives way
  c.timers[c.timer_count++] = timer;
}

// Steps the control with `event`, answering what the voice's own records
// answer, until it asks something of the host or ends; none when the cell
// holds another voice.
std::optional<vc::ControlEffect> next(const Link& link, const session::detail::Cell& cell, ControlOperation& op,
                                      vc::ControlEvent event) noexcept {
  // Held for the whole loop, which never suspends, and given up on return, before `run` asks the
  // host anything.
  const session::detail::Borrow write(cell, true);
  Voice& v = write.voice();
  // Checked again on each call, since the host has had its turn between two calls.
  if (!link.same_voice(v.owner, v.slot, v.generation) || v.is_rhodes()) return std::nullopt;
  Control& control = std::get<Control>(v.control);
  for (;;) {
    vc::ControlEffect effect = vc::advance(control.control, op, event);
    if (std::holds_alternative<vc::effect::Begun>(effect)) {
      event = vc::ControlEvent::resume();
    } else if (std::holds_alternative<vc::effect::NeedModeCount>(effect)) {
      // Attached sources are counted, not planned ones, so a Piano voice still waiting for its
      // sources answers 0.
      event = vc::ControlEvent::count(static_cast<std::uint64_t>(std::popcount(v.attached_mask)));
    } else if (const auto* e = std::get_if<vc::effect::NeedNextMode>(&effect)) {
      const auto source = sounding_source(v.attached_mask, e->index);
      event = source ? vc::ControlEvent::next_mode(*source) : vc::ControlEvent::no_next_mode();
    } else if (const auto* e = std::get_if<vc::effect::NeedDetune>(&effect)) {
      // Modes count from 1 and the array from 0; a mode outside 1 to 11 gets a detune of 0. The
      // number travels in a time event.
      event = vc::ControlEvent::time(e->mode >= 1 && e->mode <= source_count ? v.detunes[e->mode - 1] : 0.0);
    } else if (std::holds_alternative<vc::effect::NeedLevelPart>(effect)) {
      // To its control a stock voice has a single part: it is numbered 1, the count is 1, and
      // index 0 alone is answered as present.
      event = vc::ControlEvent::flag(true, 1);
    } else if (std::holds_alternative<vc::effect::NeedPartCount>(effect)) {
      event = vc::ControlEvent::count(1);
    } else if (const auto* e = std::get_if<vc::effect::NeedPartFlag>(&effect)) {
      event = vc::ControlEvent::flag(e->index == 0, 1);
    } else {
      return effect;
    }
  }
}

using Queued = decltype(effect::Command::command);

// The renderer command of a step that changes the sound, if it is one.
std::optional<Queued> command_of(const Link& link, const vc::ControlEffect& effect) noexcept {
  // The generation goes with each command, so it names this voice and not a later one in the same
  // slot.
  const rv::Address voice{link.slot, link.generation};
  return std::visit(
      [&](const auto& e) -> std::optional<Queued> {
        using E = std::decay_t<decltype(e)>;
        // The renderer's release record: start time, start level, seconds.
        if constexpr (std::is_same_v<E, vc::effect::Envelope>) return rv::Release{voice, e.start_time, e.start_level, e.seconds};
        else if constexpr (std::is_same_v<E, vc::effect::ModePitch>)
          return rv::Render{voice, render::SetModePitch{mode_index(e.mode), e.target_cents, e.time, e.seconds}};
        else if constexpr (std::is_same_v<E, vc::effect::LevelTarget>)
          return rv::Render{voice, render::SetLevel{e.level, e.time, e.seconds}};
        else if constexpr (std::is_same_v<E, vc::effect::ModeEndAt>)
          return rv::Render{voice, render::SetModeEnd{mode_index(e.mode), e.end_time}};
        else if constexpr (std::is_same_v<E, vc::effect::EndModeNow>)
          return rv::Render{voice, render::StopModeNow{mode_index(e.mode)}};
        else if constexpr (std::is_same_v<E, vc::effect::EndPart>) return rv::Render{voice, render::EndVoiceNow{}};
        else return std::nullopt;
      },
      effect);
}

// The stock control of the cell's voice; the caller holds a borrow.
Control& control_of(const session::detail::Borrow& write) { return std::get<Control>(write.voice().control); }

}  // namespace

// Goes back to held just when this operation began the release and the phase is still 1; a voice
// already released or ended stays so. The operation is finished in either case and can't be
// resumed.
void cancel(Control& control, ControlOperation& op) noexcept {
  if (op.releasing) {
    op.releasing = false;
    if (control.control.phase == 1) control.control.phase = 0;
  }
  op.state = ControlOperation::finished;
}

Task<Result<bool>> run(Link& link, const session::detail::Cell& cell, ControlOperation& op) {
  vc::ControlEvent event = vc::ControlEvent::resume();
  bool ended = false;
  for (;;) {
    const std::optional<vc::ControlEffect> step = next(link, cell, op, event);
    if (!step) co_return session::refused();
    // The default for steps that need no answer. NeedTime and StartTimer replace it below with the
    // host's answer.
    event = vc::ControlEvent::resume();
    if (std::optional<Queued> command = command_of(link, *step)) {
      session::Ask asked(link, effect::Command{std::move(*command)});
      VORN_CO_CHECK(session::queued(co_await asked));
    } else if (std::holds_alternative<vc::effect::NeedTime>(*step)) {
      session::Ask asked(link, effect::Now{});
      VORN_CO_TRY(time, session::time_of(co_await asked));
      event = vc::ControlEvent::time(time);
    } else if (const auto* clear = std::get_if<vc::effect::ClearTimer>(&*step)) {
      // Any other tag names no timer to clear, so the control goes on without a question to the
      // host.
      if (clear->tag == 1) {
        const session::TimerId id = clear->id;
        {
          // The inner block ends the borrow before the wait; another borrow of the cell meanwhile
          // would otherwise abort.
          const session::detail::Borrow write(cell, true);
          forget_timer(control_of(write), id);
        }
        session::Ask asked(link, effect::ClearTimer{id, link.voice_id});
        VORN_CO_CHECK(session::carried(co_await asked));
      }
    } else if (const auto* start = std::get_if<vc::effect::StartTimer>(&*step)) {
      const double due = start->due_time;
      session::Ask asked(link, effect::StartTimer{link.voice_id, start->delay_ms});
      VORN_CO_TRY(id, session::timer_of(co_await asked));
      {
        const session::detail::Borrow write(cell, true);
        // Recorded once the host has given the id, so a failed start leaves no entry.
        // `Voice::timer_due` later finds the due time by this id.
        keep_timer(control_of(write), {id, due});
      }
      event = vc::ControlEvent::timer_started(id);
    } else if (std::holds_alternative<vc::effect::ReturnLease>(*step)) {
      session::Ask asked(link, effect::ForgetOrganKey{link.slot, link.generation});
      VORN_CO_CHECK(session::carried(co_await asked));
    } else if (std::holds_alternative<vc::effect::Ended>(*step)) {
      // The loop goes on after the end until the control reports Done; the flag carries the end to
      // `Session::perform`, which then drops the voice.
      ended = true;
      session::Ask asked(link, effect::Ended{link.voice_id});
      VORN_CO_CHECK(session::carried(co_await asked));
    } else if (std::holds_alternative<vc::effect::Done>(*step)) {
      co_return ended;
    } else {
      co_return session::refused();
    }
  }
}

}  // namespace vorn_audio_control::suite
