#include "audio-control/src/suite.h"

#include <bit>
#include <type_traits>
#include <variant>

namespace vorn_audio_control::suite {
namespace {

namespace vc = vorn_dsp::voice_control;
using session::VoiceEffect;
using session::VoiceReply;
using EffectKind = VoiceEffect::Kind;
namespace render = vorn_dsp::render;

// Sources are numbered from 1; the engine counts its modes from 0.
std::uint64_t mode_index(std::uint32_t source) noexcept { return source == 0 ? 0 : source - 1; }

// The position (from 1) of the k-th set bit among bits 0..9.
std::optional<std::uint32_t> sounding_source(std::uint32_t mask, std::uint64_t k) noexcept {
  for (std::uint32_t bit = 0; bit < 10; ++bit) {
    if (((mask >> bit) & 1u) == 0) continue;
    if (k == 0) return bit + 1;
    --k;
  }
  return std::nullopt;
}

void forget_timer(Control& c, session::TimerId id) noexcept {
  for (std::uint8_t i = 0; i < c.timer_count; ++i) {
    if (c.timers[i].id != id) continue;
    for (std::uint8_t j = i; j + 1 < c.timer_count; ++j) c.timers[j] = c.timers[j + 1];
    --c.timer_count;
    return;
  }
}

void keep_timer(Control& c, Timer timer) noexcept {
  if (c.timer_count == timer_room) forget_timer(c, c.timers[0].id);  // the oldest gives way
  c.timers[c.timer_count++] = timer;
}

}  // namespace

void cancel(Control& control, Step& step) noexcept {
  ControlOperation& op = step.operation;
  if (op.releasing) {
    op.releasing = false;
    if (control.control.phase == 1) control.control.phase = 0;
  }
  op.state = ControlOperation::finished;
  step.asked = Asked::Nothing;
}

void advance(VoiceEffect& out, Control& control, Step& step, const VoiceReply& reply, std::uint32_t slot,
             std::uint32_t generation, std::uint32_t attached_mask,
             const std::array<double, source_count>& detunes) noexcept {
  vc::ControlEvent event;
  switch (reply.kind) {
    case VoiceReply::Kind::None:
      if (step.asked != Asked::Nothing) return out.set(EffectKind::InvalidReply);
      event = vc::ControlEvent::resume();
      break;
    case VoiceReply::Kind::Number:
      if (step.asked != Asked::Time) return out.set(EffectKind::InvalidReply);
      event = vc::ControlEvent::time(reply.number);
      break;
    case VoiceReply::Kind::Timer:
      if (step.asked != Asked::Timer) return out.set(EffectKind::InvalidReply);
      keep_timer(control, {reply.timer, step.due});
      event = vc::ControlEvent::timer_started(reply.timer);
      break;
    case VoiceReply::Kind::Gain: return out.set(EffectKind::InvalidReply);
    case VoiceReply::Kind::Cancel:
      cancel(control, step);
      return out.set(EffectKind::Refused);
  }
  step.asked = Asked::Nothing;

  for (;;) {
    const vc::ControlEffect effect = vc::advance(control.control, step.operation, event);
    // True once `out` holds the effect; false to step the control again with `event`.
    const bool produced = std::visit(
        [&](const auto& e) -> bool {
          using E = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<E, vc::effect::NeedTime>) {
            step.asked = Asked::Time;
            out.set(EffectKind::Now);
          } else if constexpr (std::is_same_v<E, vc::effect::Begun>) {
            event = vc::ControlEvent::resume();
            return false;
          } else if constexpr (std::is_same_v<E, vc::effect::Envelope>) {
            // The renderer's release record: start time, start level, seconds.
            out.set_command(vorn_audio_render::voice::Release{{slot, generation}, e.start_time, e.start_level, e.seconds});
          } else if constexpr (std::is_same_v<E, vc::effect::NeedModeCount>) {
            event = vc::ControlEvent::count(static_cast<std::uint64_t>(std::popcount(attached_mask)));
            return false;
          } else if constexpr (std::is_same_v<E, vc::effect::NeedNextMode>) {
            const auto source = sounding_source(attached_mask, e.index);
            event = source ? vc::ControlEvent::next_mode(*source) : vc::ControlEvent::no_next_mode();
            return false;
          } else if constexpr (std::is_same_v<E, vc::effect::NeedDetune>) {
            event = vc::ControlEvent::time(e.mode >= 1 && e.mode <= source_count ? detunes[e.mode - 1] : 0.0);
            return false;
          } else if constexpr (std::is_same_v<E, vc::effect::ModePitch>) {
            out.set_render(slot, generation, render::SetModePitch{mode_index(e.mode), e.target_cents, e.time, e.seconds});
          } else if constexpr (std::is_same_v<E, vc::effect::LevelTarget>) {
            out.set_render(slot, generation, render::SetLevel{e.level, e.time, e.seconds});
          } else if constexpr (std::is_same_v<E, vc::effect::ModeEndAt>) {
            out.set_render(slot, generation, render::SetModeEnd{mode_index(e.mode), e.end_time});
          } else if constexpr (std::is_same_v<E, vc::effect::EndModeNow>) {
            out.set_render(slot, generation, render::StopModeNow{mode_index(e.mode)});
          } else if constexpr (std::is_same_v<E, vc::effect::EndPart>) {
            out.set_render(slot, generation, render::EndVoiceNow{});
          } else if constexpr (std::is_same_v<E, vc::effect::NeedLevelPart>) {
            event = vc::ControlEvent::flag(true, 1);
            return false;
          } else if constexpr (std::is_same_v<E, vc::effect::NeedPartCount>) {
            event = vc::ControlEvent::count(1);
            return false;
          } else if constexpr (std::is_same_v<E, vc::effect::NeedPartFlag>) {
            event = vc::ControlEvent::flag(e.index == 0, 1);
            return false;
          } else if constexpr (std::is_same_v<E, vc::effect::ClearTimer>) {
            out.set(EffectKind::ClearTimer);
            out.timer.reset();
            if (e.tag == 1) {
              out.timer = e.id;
              forget_timer(control, e.id);
            }
          } else if constexpr (std::is_same_v<E, vc::effect::StartTimer>) {
            step.asked = Asked::Timer;
            step.due = e.due_time;
            out.set(EffectKind::StartTimer);
            out.delay_ms = e.delay_ms;
          } else if constexpr (std::is_same_v<E, vc::effect::ReturnLease>) {
            out.set_at(EffectKind::ForgetOrganKey, slot, generation);
          } else if constexpr (std::is_same_v<E, vc::effect::Ended>) {
            out.set(EffectKind::Ended);
          } else if constexpr (std::is_same_v<E, vc::effect::Done>) {
            out.set(EffectKind::Done);
          } else if constexpr (std::is_same_v<E, vc::effect::Refused>) {
            out.set(EffectKind::Refused);
          } else {
            out.set(EffectKind::InvalidReply);
          }
          return true;
        },
        effect);
    if (produced) return;
  }
}

}  // namespace vorn_audio_control::suite
