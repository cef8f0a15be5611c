/*
 * Runs each control request on a voice (begin, release, stop, bend, level, end) as a resumable
 * state machine. advance takes one event and returns one effect for the caller to carry out; the
 * caller's answer is the next event, until the operation is finished. VoiceControl holds what
 * outlives a request, such as phase, fade and timer, while ControlOperation holds the place within
 * one. phase rises from 0 (sounding) through 1 (release proposed) and 2 (released or stopped) to 3
 * (ended), and falls back to 0 only when a proposed release fails.
 */
#include "dsp/voices/src/voice_control.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "dsp/voices/src/release_shape.h"

namespace vorn_dsp::voice_control {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double stop_seconds = 0.008;
constexpr double pitch_seconds = 0.025;
constexpr double level_seconds = 0.03;
constexpr double mode_end_after = 0.02;
constexpr double timer_after = 0.08;

// max and clamp that keep NaN, as the envelope arithmetic expects.
double max_nan(double a, double b) { return std::isnan(a) || std::isnan(b) ? nan : std::max(a, b); }
double clamp01(double x) { return std::isnan(x) ? x : std::clamp(x, 0.0, 1.0); }

bool is(const ControlEvent& e, EventKind k) { return e.kind == static_cast<std::uint32_t>(k); }

effect::ClearTimer clear_current_timer(const VoiceControl& c) {
  return c.timer ? effect::ClearTimer{1, *c.timer} : effect::ClearTimer{0, 0};
}

// Kind 0 bends the modes, 1 schedules their end after a fade and 2 ends them now; state 5 waits
// for the mode count.
ControlEffect start_mode_loop(ControlOperation& op, std::uint8_t kind) {
  op.loop_kind = kind;
  op.state = 5;
  return effect::NeedModeCount{};
}

ControlEffect finish_parts(VoiceControl& c, ControlOperation& op) {
  // The lease goes back before the end is reported; state 20 sends Ended or Done once the caller
  // resumes.
  if (c.returns_lease) {
    op.state = 20;
    return effect::ReturnLease{};
  }
  op.state = ControlOperation::finished;
  return c.reports_end ? ControlEffect(effect::Ended{}) : ControlEffect(effect::Done{});
}

ControlEffect next_part(VoiceControl& c, ControlOperation& op) {
  if (op.index < op.count) {
    op.state = 18;
    // index moves on with the question, so state 18 leaves it alone, unlike the mode loop, where
    // state 7 advances it on the answer.
    return effect::NeedPartFlag{op.index++};
  }
  return finish_parts(c, op);
}

ControlEffect next_mode(VoiceControl& c, ControlOperation& op) {
  if (op.index < op.count) {
    op.state = 7;
    return effect::NeedNextMode{op.loop_kind, op.index};
  }
  // After the last mode a bend is complete, a fade goes on to replace its timer, and an end goes
  // on to the parts.
  switch (op.loop_kind) {
    case 0:
      op.state = ControlOperation::finished;
      return effect::Done{};
    case 1:
      op.state = 12;
      return clear_current_timer(c);
    default:
      op.state = 16;
      return effect::NeedPartCount{};
  }
}

ControlEffect envelope(VoiceControl& c, ControlOperation& op, double t) {
  const double s = max_nan(t, c.onset);
  double level;
  if (c.fade && s >= c.fade->start) {
    // The share's argument is the part of the fade still to run, 1 at its start and 0 at its end,
    // so a stop during a release takes over at the level then reached.
    level = c.fade->level * release_share(clamp01((c.fade->end - s) / (c.fade->end - c.fade->start)), c.release_curve);
  } else {
    // A voice without an attack is at its peak from the onset on (0 / 0 would
    // otherwise give a NaN level for a release exactly at the onset).
    const double ratio = c.attack > 0.0 ? clamp01((s - c.onset) / c.attack) : (std::isnan(s) ? nan : 1.0);
    level = c.peak * ratio;
  }
  // Kept in the operation for now; state 4 turns them into c.fade once the caller goes on, so a
  // refused envelope leaves the voice's earlier fade as it was.
  op.s = s;
  op.level = level;
  op.seconds = op.stop ? stop_seconds : c.release;
  op.state = 4;
  return effect::Envelope{t, s, level, op.seconds, op.stop ? EndKind::Stop : EndKind::Release};
}

ControlEffect release_at(VoiceControl& c, ControlOperation& op, double t) {
  if (c.phase != 0) {
    op.state = ControlOperation::finished;
    return effect::Done{};
  }
  // Phase 1 turns a second release away while the envelope awaits its answer; releasing marks this
  // operation as the one that may undo it.
  c.phase = 1;
  op.releasing = true;
  op.stop = false;
  return envelope(c, op, t);
}

ControlEffect unexpected(ControlOperation& op) {
  op.state = ControlOperation::finished;
  return effect::Unexpected{};
}

ControlEffect done(ControlOperation& op) {
  op.state = ControlOperation::finished;
  return effect::Done{};
}

ControlEffect dispatch(VoiceControl& c, ControlOperation& op) {
  const auto& r = op.request;
  switch (r.kind) {
    case ControlRequest::Kind::Begin:
      if (c.begun) return done(op);
      c.begun = true;
      op.state = ControlOperation::finished;
      return effect::Begun{c.onset, c.attack, c.peak};
    case ControlRequest::Kind::Release:
      if (r.value) return release_at(c, op, *r.value);
      op.state = 1;
      return effect::NeedTime{};
    case ControlRequest::Kind::Stop:
      // Raised before the time is known, so that releases and bends are turned away meanwhile; max
      // keeps an ended voice at 3.
      c.phase = std::max<std::uint8_t>(c.phase, 2);
      op.state = 2;
      return effect::NeedTime{};
    case ControlRequest::Kind::Bend: {
      if (c.phase != 0) return done(op);
      const double v = r.value.value_or(0.0);
      c.bend = std::isnan(v) ? v : std::clamp(v, -2.0, 2.0);
      return start_mode_loop(op, 0);
    }
    case ControlRequest::Kind::Level:
      if (c.phase == 3) return done(op);
      op.state = 10;
      return effect::NeedLevelPart{};
    case ControlRequest::Kind::End:
      if (c.phase == 3) return done(op);
      c.phase = 3;
      op.state = 15;
      return clear_current_timer(c);
  }
  return unexpected(op);
}

ControlEffect step(VoiceControl& c, ControlOperation& op, const ControlEvent& e) {
  switch (op.state) {
    case 0:
      return dispatch(c, op);
    case 1:
      if (!is(e, EventKind::Time)) return unexpected(op);
      return release_at(c, op, e.as_f64());
    case 2:
      if (!is(e, EventKind::Time)) return unexpected(op);
      op.stop = true;
      // The voice may have ended while the time was being asked for.
      if (c.phase == 3) return done(op);
      return envelope(c, op, e.as_f64());
    case 4:
      if (op.releasing) {
        // Going on from Envelope confirms the release, after which a failure no longer takes the
        // phase back.
        op.releasing = false;
        if (c.phase == 1) c.phase = 2;
      }
      c.fade = Fade{op.s, op.s + op.seconds, op.level};
      // The modes end 20 ms after the fade and the timer is due 80 ms after it: a release of 0.3 s
      // from s = 1 gives 1.32 and 1.38.
      op.e1 = op.s + op.seconds + mode_end_after;
      op.e2 = op.s + op.seconds + timer_after;
      return start_mode_loop(op, 1);
    case 5:
      if (!is(e, EventKind::Count)) return unexpected(op);
      op.count = e.value;
      op.index = 0;
      return next_mode(c, op);
    case 6:
      if (!is(e, EventKind::Resume)) return unexpected(op);
      return next_mode(c, op);
    case 7: {
      if (!is(e, EventKind::NextMode)) return unexpected(op);
      op.index += 1;
      // A low byte other than 1 means there is no mode to act on here; index has already moved, so
      // the loop goes on to the next.
      if ((e.value & 0xff) != 1) return next_mode(c, op);
      const std::uint32_t mode = e.argument;
      switch (op.loop_kind) {
        case 1:
          op.state = 6;
          return effect::ModeEndAt{mode, op.e1};
        case 2:
          op.state = 6;
          return effect::EndModeNow{mode};
        default:
          // The detune is asked for once per mode and kept in mode_cents, so later bends go
          // straight to target_bend.
          if (c.mode_cents.contains(mode)) return target_bend(c, op, mode);
          op.mode = mode;
          op.state = 8;
          return effect::NeedDetune{mode};
      }
    }
    case 8:
      if (!is(e, EventKind::Time)) return unexpected(op);
      c.mode_cents.insert_or_assign(op.mode, e.as_f64());
      return target_bend(c, op, op.mode);
    case 9:
      if (!is(e, EventKind::Time)) return unexpected(op);
      op.state = 6;
      return effect::ModePitch{op.mode, op.base, c.bend, op.target, e.as_f64(), pitch_seconds};
    case 10:
      if (!is(e, EventKind::Flag)) return unexpected(op);
      if ((e.argument & 1) == 0) return done(op);
      op.part = static_cast<std::uint32_t>(e.value);
      op.state = 11;
      return effect::NeedTime{};
    case 11:
      if (!is(e, EventKind::Time)) return unexpected(op);
      op.state = ControlOperation::finished;
      return effect::LevelTarget{op.part, op.request.value.value_or(0.0), e.as_f64(), level_seconds};
    case 12:
      if (!is(e, EventKind::Resume)) return unexpected(op);
      op.state = 13;
      return effect::NeedTime{};
    case 13: {
      if (!is(e, EventKind::Time)) return unexpected(op);
      const double now = e.as_f64();
      c.timer_count += 1;
      const double wait = op.e2 - now;
      // In milliseconds, and 0 for a time already past: e2 = 1.38 at now = 1.0 gives 380. NaN
      // passes through.
      const double delay = std::isnan(wait) ? wait : std::max(wait, 0.0) * 1000.0;
      op.state = 14;
      return effect::StartTimer{c.timer_count, delay, op.e2};
    }
    case 14:
      if (!is(e, EventKind::TimerStarted)) return unexpected(op);
      c.timer = e.argument;
      return done(op);
    case 15:
      if (!is(e, EventKind::Resume)) return unexpected(op);
      return start_mode_loop(op, 2);
    case 16:
      if (!is(e, EventKind::Count)) return unexpected(op);
      op.count = e.value;
      op.index = 0;
      return next_part(c, op);
    case 17:
      if (!is(e, EventKind::Resume)) return unexpected(op);
      return next_part(c, op);
    case 18:
      if (!is(e, EventKind::Flag)) return unexpected(op);
      if ((e.argument & 1) != 0) {
        op.state = 17;
        return effect::EndPart{static_cast<std::uint32_t>(e.value)};
      }
      return next_part(c, op);
    case 20:
      if (!is(e, EventKind::Resume)) return unexpected(op);
      op.state = ControlOperation::finished;
      return c.reports_end ? ControlEffect(effect::Ended{}) : ControlEffect(effect::Done{});
    default:
      return done(op);
  }
}

bool awaits_acknowledgement(const ControlEffect& e) {
  return std::holds_alternative<effect::ModeEndAt>(e) || std::holds_alternative<effect::EndModeNow>(e) ||
         std::holds_alternative<effect::EndPart>(e);
}

}  // namespace

ControlEffect target_bend(VoiceControl& c, ControlOperation& op, std::uint32_t mode) {
  op.mode = mode;
  // The mode must already be in mode_cents, since at throws otherwise; state 8 stores it first. A
  // bend of 1.5 on a base of -10 cents gives a target of 140.
  op.base = c.mode_cents.at(mode);
  op.target = 100.0 * c.bend + op.base;
  op.state = 9;
  return effect::NeedTime{};
}

ControlEffect advance(VoiceControl& c, ControlOperation& op, const ControlEvent& event) {
  const bool running = op.state != ControlOperation::finished;
  // Only the kind of the last effect matters here, so only that is kept.
  const bool awaited = running && std::exchange(op.awaiting, false);
  const bool acknowledged = is(event, EventKind::Acknowledged);
  // An acknowledgement fits only after ModeEndAt, EndModeNow or EndPart, where it counts as a
  // resume; after another effect it finishes the operation as refused.
  if (running && acknowledged && !awaited) op.state = ControlOperation::finished;
  // One object made in place and returned: a copy of the effect through the
  // stack stalls on its narrower stores, and this runs a score of times for
  // each started voice.
  ControlEffect out = !running        ? ControlEffect(effect::Done{})
                      : !acknowledged ? step(c, op, event)
                      : awaited       ? step(c, op, ControlEvent::resume())
                                      : ControlEffect(effect::Refused{});
  if (!running) return out;

  const bool failed = std::holds_alternative<effect::Refused>(out) || std::holds_alternative<effect::Unexpected>(out);
  // Puts phase back to 0 so that a later release can try again; a phase raised past 1 in the
  // meantime stays.
  if (failed && op.releasing) {
    op.releasing = false;
    if (c.phase == 1) c.phase = 0;
  }
  op.awaiting = awaits_acknowledgement(out);
  return out;
}

}  // namespace vorn_dsp::voice_control
