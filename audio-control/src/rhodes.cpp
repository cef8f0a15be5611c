#include "audio-control/src/rhodes.h"

namespace vorn_audio_control::rhodes {
namespace {

namespace rc = vorn_core::rhodes_control;
using session::VoiceEffect;
using session::VoiceReply;
using EffectKind = VoiceEffect::Kind;
namespace render = vorn_dsp::render;
using Out = rc::OutputKind;

constexpr std::uint32_t slot_count = 6;

void refuse(VoiceEffect& out, Step& step) noexcept {
  step.finished = true;
  out.set(EffectKind::Refused);
}

}  // namespace

double ring_delay(bool ring_known, double ring_seconds, double step_ms, bool final_delay) noexcept {
  return ring_known && !final_delay ? ring_seconds * 1000.0 + step_ms : step_ms;
}

void cancel(Control& control, Step& step) noexcept {
  // Interrupted, the control gives its claim on the shared mode back (or,
  // past a fixed plan's start, hands it on); what it asks after that is dropped.
  if (!step.finished) {
    rc::ControlInput interrupt = rc::ControlInput::interrupt();
    step.control.advance(control.shared, interrupt);
  }
  control.released = step.released_before;
  control.stopped = step.stopped_before;
  step.finished = true;
  step.asked = Asked::Nothing;
}

void advance(VoiceEffect& out, Control& control, Step& step, const VoiceReply& reply, std::uint32_t slot,
             std::uint32_t generation, double profile_value, double ring_seconds, bool ring_known) noexcept {
  if (step.finished) return out.set(EffectKind::Done);
  rc::ControlInput input;
  switch (reply.kind) {
    case VoiceReply::Kind::None:
      if (step.asked != Asked::Nothing) return out.set(EffectKind::InvalidReply);
      input = rc::ControlInput::proceed();
      break;
    case VoiceReply::Kind::Number: {
      if (step.asked != Asked::Time) return out.set(EffectKind::InvalidReply);
      control.shared.now = reply.number;
      // A release at a given time releases then; everything else happens now.
      const bool releasing = step.control.request() == 0 && step.control.state() == 1;
      const bool stopping = step.control.request() == 1 && step.control.state() == 2;
      input = rc::ControlInput::of_number(reply.number);
      if (releasing) control.released = true;
      if (stopping) control.stopped = true;
      break;
    }
    case VoiceReply::Kind::Timer:
      if (step.asked != Asked::Timer) return out.set(EffectKind::InvalidReply);
      input = rc::ControlInput::proceed();
      break;
    case VoiceReply::Kind::Gain:
      if (step.asked != Asked::Gain) return out.set(EffectKind::InvalidReply);
      input = rc::ControlInput::of_number(reply.gain ? static_cast<double>(*reply.gain) : 1.0);
      break;
    case VoiceReply::Kind::Cancel: input = rc::ControlInput::interrupt(); break;
  }
  step.asked = Asked::Nothing;

  for (;;) {
    const rc::ControlOutput o = step.control.advance(control.shared, input);
    input = rc::ControlInput::proceed();
    switch (o.kind) {
      case Out::Yield:
        step.asked = Asked::Time;
        return out.set(EffectKind::Now);
      case Out::CompareTime: input = rc::ControlInput::of_answer(step.number && o.x0 < *step.number); break;
      case Out::StoredTime:
      case Out::StoredTimeAgain:
        if (!step.number) return refuse(out, step);
        input = rc::ControlInput::of_number(*step.number);
        break;
      case Out::AskDuration: input = rc::ControlInput::of_number(profile_value); break;
      case Out::Scheduled:
      case Out::Sounding:
      case Out::Prepare: break;
      case Out::Holding: {
        step.asked = Asked::Gain;
        return out.set_at(EffectKind::RhodesGain, slot, generation);
      }
      case Out::GainFrom: control.held = Held{o.x0, o.x1}; break;
      case Out::GainTo:
        if (o.x0 != 0.0001 || !control.held) return refuse(out, step);
        return out.set_render(slot, generation,
                              render::TineEnvelope{control.held->time, control.held->level, o.x1 - control.held->time});
      case Out::AskSlotCount: input = rc::ControlInput::count(slot_count); break;
      case Out::AskSlot: input = rc::ControlInput::slot(o.n < slot_count ? o.n + 1 : 0); break;
      case Out::OfferSlot: input = rc::ControlInput::of_answer(o.n >= 1 && o.n <= 4); break;
      case Out::TakeSlot: control.taken = o.n; break;
      case Out::SlotBend:
        if (!control.taken) return refuse(out, step);
        return out.set_render(slot, generation, render::SetModePitch{*control.taken - 1, o.x0, o.x1, o.x2});
      case Out::Level:
        if (!step.number) return refuse(out, step);
        return out.set_render(slot, generation, render::SetLevel{*step.number, o.x0, o.x1});
      case Out::SlotRelease:
        if (o.n > 5) {
          input = rc::ControlInput::interrupt();
          break;
        }
        return out.set_render(slot, generation, render::SetModeEnd{o.n - 1, o.x0});
      case Out::SlotSilence:
        if (o.n > 5) break;
        return out.set_render(slot, generation, render::StopModeNow{o.n - 1});
      case Out::SilenceAll: return out.set_render(slot, generation, render::EndVoiceNow{});
      case Out::Rest: return out.set(EffectKind::Ended);
      case Out::Timer:
        step.asked = Asked::Timer;
        out.set(EffectKind::StartTimer);
        out.delay_ms = ring_delay(ring_known, ring_seconds, o.x0);
        return;
      case Out::Finished: step.finished = true; return out.set(EffectKind::Done);
      case Out::Aborted:
        // An interrupted release or stop did not happen.
        control.released = step.released_before;
        control.stopped = step.stopped_before;
        return refuse(out, step);
      case Out::Unexpected: step.finished = true; return out.set(EffectKind::InvalidReply);
    }
  }
}

}  // namespace vorn_audio_control::rhodes
