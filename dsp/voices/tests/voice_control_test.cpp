/*
 * Tests the voice control as a state machine that does no work of its own: advance returns one
 * effect, the host answers it with an event, and that event goes into the next advance until the
 * operation finishes. Driver plays the host for whole requests, recording effect codes and a log
 * of commands. Other tests call advance by hand to inspect a single effect or to give a wrong
 * answer. The VoiceControl carries phase, fade, timer, bend and cached detunes from one request to
 * the next, while a ControlOperation belongs to one request.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "dsp/voices/src/voice_control.h"

namespace vc = vorn_dsp::voice_control;
namespace fx = vorn_dsp::voice_control::effect;

namespace {

// Answers a voice's requests the way the voice session does for modal voices:
// modes from an 11-bit mask, detunes from the profile, one level part, one
// part to end, the engine time and timer ids from the host.
struct Driver {
  std::uint16_t mode_mask = 0b101;  // modes 1 and 3
  // Twelve slots for modes 1 to 11, so a mode number indexes directly and slot 0 stays unused.
  std::array<double, 12> detune{};  // by mode number
  double now = 1.0;
  vc::TimerId next_timer = 40;
  std::vector<std::uint8_t> codes;  // every effect returned, in order
  std::vector<std::string> log;     // render commands and host effects

  // Finds the mode behind the index-th set bit, counting from zero. With mask 0b101, index 0 gives
  // mode 1, index 1 skips the clear bit and gives mode 3, and index 2 gives 0, which answer turns
  // into no_next_mode.
  std::uint32_t mode_of_index(std::uint64_t index) const {
    std::uint64_t seen = 0;
    for (std::uint32_t bit = 0; bit < 11; ++bit) {
      if ((mode_mask >> bit & 1) == 0) continue;
      if (seen++ == index) return bit + 1;
    }
    return 0;
  }

  // The kind of event matters as much as its value. Questions get data, ModeEndAt, EndModeNow and
  // EndPart get an acknowledgement, and whatever falls through to the end gets a plain resume. An
  // acknowledgement after a ModePitch, for example, would be refused.
  vc::ControlEvent answer(const vc::ControlEffect& e) {
    if (std::holds_alternative<fx::NeedTime>(e)) return vc::ControlEvent::time(now);
    if (std::holds_alternative<fx::NeedModeCount>(e))
      return vc::ControlEvent::count(static_cast<std::uint64_t>(std::popcount(mode_mask)));
    if (auto* n = std::get_if<fx::NeedNextMode>(&e)) {
      const auto mode = mode_of_index(n->index);
      return mode ? vc::ControlEvent::next_mode(mode) : vc::ControlEvent::no_next_mode();
    }
    // A detune in cents travels in the same event kind as a clock time, so only the effect being
    // answered tells the two apart.
    if (auto* d = std::get_if<fx::NeedDetune>(&e)) return vc::ControlEvent::time(detune.at(d->mode));
    if (std::holds_alternative<fx::NeedLevelPart>(e)) return vc::ControlEvent::flag(true, 1);
    if (std::holds_alternative<fx::NeedPartCount>(e)) return vc::ControlEvent::count(1);
    if (auto* p = std::get_if<fx::NeedPartFlag>(&e)) return vc::ControlEvent::flag(p->index == 0, 7);
    // The id handed back here is what the voice stores as its timer and later names in a
    // ClearTimer.
    if (auto* s = std::get_if<fx::StartTimer>(&e)) {
      log.push_back("timer " + std::to_string(s->number));
      return vc::ControlEvent::timer_started(next_timer++);
    }
    if (auto* m = std::get_if<fx::ModeEndAt>(&e)) {
      log.push_back("mode end " + std::to_string(m->mode));
      return vc::ControlEvent::acknowledged();
    }
    if (auto* m = std::get_if<fx::EndModeNow>(&e)) {
      log.push_back("mode now " + std::to_string(m->mode));
      return vc::ControlEvent::acknowledged();
    }
    if (std::holds_alternative<fx::EndPart>(e)) {
      log.push_back("part end");
      return vc::ControlEvent::acknowledged();
    }
    if (auto* c = std::get_if<fx::ClearTimer>(&e)) log.push_back("clear " + std::to_string(c->tag) + ":" + std::to_string(c->id));
    if (auto* p = std::get_if<fx::ModePitch>(&e)) log.push_back("pitch " + std::to_string(p->mode));
    if (std::holds_alternative<fx::Envelope>(e)) log.push_back("envelope");
    if (std::holds_alternative<fx::LevelTarget>(e)) log.push_back("level");
    if (std::holds_alternative<fx::ReturnLease>(e)) log.push_back("lease");
    if (std::holds_alternative<fx::Ended>(e)) log.push_back("ended");
    return vc::ControlEvent::resume();
  }

  // These three effects close a request. Begun, LevelTarget and Ended are left out because a Done
  // still follows them, which run fetches with one more advance.
  static bool finishes(const vc::ControlEffect& e) {
    return std::holds_alternative<fx::Done>(e) || std::holds_alternative<fx::Refused>(e) ||
           std::holds_alternative<fx::Unexpected>(e);
  }

  // Runs a request to completion and returns its final effect code.
  std::uint8_t run(vc::VoiceControl& control, vc::ControlRequest request) {
    vc::ControlOperation op(request);
    vc::ControlEvent event = vc::ControlEvent::resume();
    // The bound turns an operation that never finishes into a test failure instead of a hang. The
    // longest sequence in the table below has eleven effects, far below 200.
    for (int guard = 0; guard < 200; ++guard) {
      const vc::ControlEffect e = vc::advance(control, op, event);
      codes.push_back(vc::code(e));
      if (finishes(e)) return vc::code(e);
      event = answer(e);
      if (op.state == vc::ControlOperation::finished) {
        // Effects that finish the operation themselves (Begun, LevelTarget, Ended).
        codes.push_back(vc::code(vc::advance(control, op, event)));
        return codes.back();
      }
    }
    ADD_FAILURE() << "operation did not finish";
    return 255;
  }
};

// The attack runs from 0.5 to 0.51 s and ends at level 0.8. Expected times and levels in the tests
// below are worked out from these numbers.
vc::VoiceControl voice() {
  vc::VoiceControl c;
  c.onset = 0.5;
  c.attack = 0.01;
  c.peak = 0.8;
  c.release = 0.3;
  return c;
}

constexpr std::uint8_t Done = 18, Refused = 19, Unexpected = 20;

}  // namespace

// The codes are plain numbers that the tables and the driver compare against, so reordering or
// inserting an effect must not shift them.
TEST(VoiceControl, EffectCodesFollowTheContract) {
  EXPECT_EQ(vc::code(fx::NeedTime{}), 0);
  EXPECT_EQ(vc::code(fx::Begun{}), 1);
  EXPECT_EQ(vc::code(fx::Envelope{}), 2);
  EXPECT_EQ(vc::code(fx::NeedNextMode{}), 4);
  EXPECT_EQ(vc::code(fx::ModePitch{}), 6);
  EXPECT_EQ(vc::code(fx::LevelTarget{}), 8);
  EXPECT_EQ(vc::code(fx::ClearTimer{}), 10);
  EXPECT_EQ(vc::code(fx::StartTimer{}), 11);
  EXPECT_EQ(vc::code(fx::EndPart{}), 15);
  EXPECT_EQ(vc::code(fx::Ended{}), 17);
  EXPECT_EQ(vc::code(fx::Unexpected{}), 20);
  EXPECT_EQ(vc::name(vc::EndKind::Release), "Release");
  EXPECT_EQ(vc::name(vc::EndKind::Stop), "Stop");
}

TEST(VoiceControl, RequestsRunToCompletion) {
  struct Case {
    const char* name;
    std::vector<vc::ControlRequest> requests;
    std::vector<std::uint8_t> codes;  // every effect of the last request
    // 0 is held, 2 is releasing and 3 is ended. Phase 1 lasts only while a release is being
    // committed, so no finished request here leaves it behind.
    std::uint8_t phase;
  };
  // The driver's two modes explain the repeated pairs. In a release, 0 asks the time, 2 sends the
  // envelope, 3 asks the mode count, then 4 and 9 run once per mode; 10 clears the old timer, 0
  // asks the time again for the delay, 11 starts the new timer and 18 is Done. Giving the release
  // a time drops the first 0. A repeated release without a time still asks for it before it finds
  // nothing to do.
  const Case cases[] = {
      {"begin", {vc::ControlRequest::begin()}, {1, 18}, 0},
      {"begin twice", {vc::ControlRequest::begin(), vc::ControlRequest::begin()}, {18}, 0},
      {"release asks the time", {vc::ControlRequest::release()}, {0, 2, 3, 4, 9, 4, 9, 10, 0, 11, 18}, 2},
      {"release at a time", {vc::ControlRequest::release(2.0)}, {2, 3, 4, 9, 4, 9, 10, 0, 11, 18}, 2},
      {"second release", {vc::ControlRequest::release(2.0), vc::ControlRequest::release()}, {0, 18}, 2},
      {"stop", {vc::ControlRequest::stop()}, {0, 2, 3, 4, 9, 4, 9, 10, 0, 11, 18}, 2},
      {"bend", {vc::ControlRequest::bend(1.0)}, {3, 4, 5, 0, 6, 4, 5, 0, 6, 18}, 0},
      {"bend in release", {vc::ControlRequest::release(2.0), vc::ControlRequest::bend(1.0)}, {18}, 2},
      {"level", {vc::ControlRequest::level(0.5)}, {7, 0, 8, 18}, 0},
      {"end", {vc::ControlRequest::end()}, {10, 3, 4, 12, 4, 12, 13, 14, 15, 17, 18}, 3},
      {"end twice", {vc::ControlRequest::end(), vc::ControlRequest::end()}, {18}, 3},
      {"level after end", {vc::ControlRequest::end(), vc::ControlRequest::level(0.2)}, {18}, 3},
      {"stop after end", {vc::ControlRequest::end(), vc::ControlRequest::stop()}, {0, 18}, 3},
  };
  for (const auto& c : cases) {
    vc::VoiceControl control = voice();
    Driver d;
    for (const auto& r : c.requests) {
      // Earlier requests only set up the voice, so their codes are dropped.
      d.codes.clear();
      d.run(control, r);
    }
    EXPECT_EQ(d.codes, c.codes) << c.name;
    EXPECT_EQ(control.phase, c.phase) << c.name;
  }
}

TEST(VoiceControl, ReleaseCommitsTheFadeAndTimer) {
  vc::VoiceControl control = voice();
  // With the time given in the request, the very first advance already returns the Envelope.
  vc::ControlOperation op(vc::ControlRequest::release(2.0));
  auto e = vc::advance(control, op, vc::ControlEvent::resume());
  const auto env = std::get<fx::Envelope>(e);
  EXPECT_EQ(env.request_time, 2.0);
  EXPECT_EQ(env.start_time, 2.0);
  EXPECT_DOUBLE_EQ(env.start_level, 0.8);  // past the attack: at the peak
  EXPECT_EQ(env.seconds, 0.3);
  EXPECT_EQ(env.end, vc::EndKind::Release);
  EXPECT_EQ(control.phase, 1);  // only while the envelope is being committed

  Driver d;
  // The clock has moved on 0.1 s since the requested release, so the timer delay must be measured
  // from 2.1 and not from 2.0.
  d.now = 2.1;
  // The Envelope was taken before this list starts. The indexes used below therefore count from
  // the mode count at 0: the first ModeEndAt is 2, ClearTimer is 5 and StartTimer is 7.
  std::vector<vc::ControlEffect> effects;
  vc::ControlEvent ev = d.answer(e);
  while (true) {
    e = vc::advance(control, op, ev);
    effects.push_back(e);
    if (Driver::finishes(e)) break;
    ev = d.answer(e);
  }
  EXPECT_EQ(control.phase, 2);
  ASSERT_TRUE(control.fade.has_value());
  EXPECT_EQ(control.fade->start, 2.0);
  EXPECT_EQ(control.fade->end, 2.3);
  EXPECT_DOUBLE_EQ(control.fade->level, 0.8);
  const auto end = std::get<fx::ModeEndAt>(effects[2]);
  EXPECT_EQ(end.mode, 1u);
  // Modes end 0.02 s after the fade does, at 2.32, so they outlast it.
  EXPECT_DOUBLE_EQ(end.end_time, 2.0 + 0.3 + 0.02);
  const auto clear = std::get<fx::ClearTimer>(effects[5]);
  // Tag 0 means no timer was held. A voice that holds one sends tag 1 and its id.
  EXPECT_EQ(clear.tag, 0u);
  const auto timer = std::get<fx::StartTimer>(effects[7]);
  EXPECT_EQ(timer.number, 1u);
  // The timer is due 0.08 s after the fade's end at 2.3, and so after the modes' end at 2.32 too.
  EXPECT_DOUBLE_EQ(timer.due_time, 2.38);
  EXPECT_NEAR(timer.delay_ms, (2.38 - 2.1) * 1000.0, 1e-9);
  EXPECT_EQ(control.timer, 40u);
  EXPECT_EQ(control.timer_count, 1u);
}

TEST(VoiceControl, EnvelopeLevelFollowsAttackAndFade) {
  // Early in the attack the level is part of the peak.
  vc::VoiceControl control = voice();
  vc::ControlOperation op(vc::ControlRequest::stop());
  vc::advance(control, op, vc::ControlEvent::resume());
  auto env = std::get<fx::Envelope>(vc::advance(control, op, vc::ControlEvent::time(0.505)));
  // 0.505 is halfway through the attack from 0.5 to 0.51, which gives 0.4.
  EXPECT_NEAR(env.start_level, 0.8 * 0.5, 1e-12);
  EXPECT_EQ(env.seconds, 0.008);  // a stop fades in 8 ms whatever the release
  EXPECT_EQ(env.end, vc::EndKind::Stop);

  // A request before the onset starts at the onset.
  vc::VoiceControl early = voice();
  // 0.1 lies before the onset at 0.5, so the start time moves up to 0.5, where the attack has not
  // yet raised the level.
  vc::ControlOperation op2(vc::ControlRequest::release(0.1));
  env = std::get<fx::Envelope>(vc::advance(early, op2, vc::ControlEvent::resume()));
  EXPECT_EQ(env.start_time, 0.5);
  EXPECT_EQ(env.start_level, 0.0);

  // Inside a committed fade the level follows the fade.
  vc::VoiceControl fading = voice();
  // The fade runs from 1.0 to 2.0, starting at level 0.6. At 1.25 three quarters of it remain,
  // giving 0.45. A stop is accepted in phase 2, where a second release would do nothing.
  fading.fade = vc::Fade{1.0, 2.0, 0.6};
  fading.phase = 2;
  vc::ControlOperation op3(vc::ControlRequest::stop());
  vc::advance(fading, op3, vc::ControlEvent::resume());
  env = std::get<fx::Envelope>(vc::advance(fading, op3, vc::ControlEvent::time(1.25)));
  EXPECT_DOUBLE_EQ(env.start_level, 0.6 * 0.75);

  // ... along the voice's release shape: a curved fade has fallen to the
  // fourth power of the straight one, as the voice renders it.
  vc::VoiceControl curved = fading;
  curved.release_curve = true;
  vc::ControlOperation op5(vc::ControlRequest::stop());
  vc::advance(curved, op5, vc::ControlEvent::resume());
  env = std::get<fx::Envelope>(vc::advance(curved, op5, vc::ControlEvent::time(1.5)));
  EXPECT_DOUBLE_EQ(env.start_level, 0.6 * 0.0625);

  // Zero attack released at the onset is at the peak, not NaN.
  vc::VoiceControl instant = voice();
  // The elapsed part of the attack would be 0 / 0 here.
  instant.attack = 0.0;
  vc::ControlOperation op4(vc::ControlRequest::release(0.5));
  env = std::get<fx::Envelope>(vc::advance(instant, op4, vc::ControlEvent::resume()));
  EXPECT_EQ(env.start_level, 0.8);
}

TEST(VoiceControl, BendClampsAndCachesDetunes) {
  vc::VoiceControl control = voice();
  Driver d;
  d.detune[1] = 3.0;
  d.detune[3] = -7.0;
  // A bend is limited to 2 semitones, so 5.0 is stored as 2.0.
  d.run(control, vc::ControlRequest::bend(5.0));
  EXPECT_EQ(control.bend, 2.0);
  EXPECT_EQ(control.mode_cents.at(1), 3.0);
  EXPECT_EQ(control.mode_cents.at(3), -7.0);

  // The second bend finds the modes cached and asks no detune.
  vc::ControlOperation op(vc::ControlRequest::bend(-0.5));
  std::vector<vc::ControlEffect> effects;
  vc::ControlEvent ev = vc::ControlEvent::resume();
  while (true) {
    auto e = vc::advance(control, op, ev);
    effects.push_back(e);
    if (Driver::finishes(e)) break;
    ev = d.answer(e);
  }
  EXPECT_EQ(control.bend, -0.5);
  for (const auto& e : effects) EXPECT_FALSE(std::holds_alternative<fx::NeedDetune>(e));
  // Without the detune question the sequence is mode count, next mode, time, pitch, so the first
  // ModePitch sits at index 3.
  const auto pitch = std::get<fx::ModePitch>(effects[3]);
  EXPECT_EQ(pitch.mode, 1u);
  EXPECT_EQ(pitch.base_cents, 3.0);
  // Half a semitone down is -50 cents, and the mode's own detune is added on top: -47.
  EXPECT_EQ(pitch.target_cents, -50.0 + 3.0);
  EXPECT_EQ(pitch.seconds, 0.025);
  EXPECT_EQ(pitch.time, d.now);

  vc::VoiceControl nan_bend = voice();
  Driver d2;
  // NaN is not pulled to a limit but stored as it is, and the request still has to finish.
  d2.run(nan_bend, vc::ControlRequest::bend(std::nan("")));
  EXPECT_TRUE(std::isnan(nan_bend.bend));
}

TEST(VoiceControl, LevelAndEndEffects) {
  vc::VoiceControl control = voice();
  control.returns_lease = true;
  vc::ControlOperation level(vc::ControlRequest::level(0.4));
  vc::advance(control, level, vc::ControlEvent::resume());
  // The accepted part number is carried through the time question into the LevelTarget.
  vc::advance(control, level, vc::ControlEvent::flag(true, 1));
  const auto target = std::get<fx::LevelTarget>(vc::advance(control, level, vc::ControlEvent::time(3.0)));
  EXPECT_EQ(target.part, 1u);
  EXPECT_EQ(target.level, 0.4);
  EXPECT_EQ(target.time, 3.0);
  EXPECT_EQ(target.seconds, 0.03);
  EXPECT_EQ(vc::code(vc::advance(control, level, vc::ControlEvent::resume())), Done);

  // A declined level part ends the request.
  vc::ControlOperation declined(vc::ControlRequest::level(0.4));
  vc::advance(control, declined, vc::ControlEvent::resume());
  // Done comes at once, with no time question and no LevelTarget.
  EXPECT_EQ(vc::code(vc::advance(control, declined, vc::ControlEvent::flag(false, 0))), Done);

  // A held timer makes the end start by clearing it under tag 1 and id 9, so it cannot fire for a
  // voice that has ended.
  control.timer = 9;
  Driver d;
  d.codes.clear();
  d.run(control, vc::ControlRequest::end());
  EXPECT_EQ(d.log.front(), "clear 1:9");
  // The order matters: timer first, then modes and part, then the lease, and the end report last,
  // once everything has been given back.
  EXPECT_EQ(d.log, (std::vector<std::string>{"clear 1:9", "mode now 1", "mode now 3", "part end", "lease", "ended"}));
  EXPECT_EQ(control.phase, 3);

  vc::VoiceControl quiet = voice();
  // The voice still ends and the request still reaches Done; only the Ended effect is left out.
  quiet.reports_end = false;
  Driver d2;
  d2.run(quiet, vc::ControlRequest::end());
  EXPECT_EQ(d2.codes.back(), Done);
  EXPECT_EQ(std::count(d2.log.begin(), d2.log.end(), "ended"), 0);
}

TEST(VoiceControl, WrongAnswersFinishAndRollBackARelease) {
  // An acknowledgement that no render command awaited is refused.
  vc::VoiceControl control = voice();
  vc::ControlOperation bend(vc::ControlRequest::bend(1.0));
  // By hand, the four calls up to the detune get the mode count, next mode, detune and time
  // questions; the time answer then yields the ModePitch.
  vc::advance(control, bend, vc::ControlEvent::resume());
  vc::advance(control, bend, vc::ControlEvent::count(1));
  vc::advance(control, bend, vc::ControlEvent::next_mode(1));
  vc::advance(control, bend, vc::ControlEvent::time(0.0));  // the detune
  EXPECT_TRUE(std::holds_alternative<fx::ModePitch>(vc::advance(control, bend, vc::ControlEvent::time(1.0))));
  EXPECT_EQ(vc::code(vc::advance(control, bend, vc::ControlEvent::acknowledged())), Refused);
  // A refusal finishes the operation, so a further advance gives Done and does not pick up the
  // bend again.
  EXPECT_EQ(vc::code(vc::advance(control, bend, vc::ControlEvent::resume())), Done);

  // A wrong answer while a release is being committed puts the voice back to held.
  vc::VoiceControl held = voice();
  vc::ControlOperation release(vc::ControlRequest::release());
  vc::advance(held, release, vc::ControlEvent::resume());
  // A count does not answer a time question, so this is Unexpected, whereas an acknowledgement
  // nobody awaited is Refused.
  EXPECT_EQ(vc::code(vc::advance(held, release, vc::ControlEvent::count(3))), Unexpected);
  EXPECT_EQ(held.phase, 0);

  vc::ControlOperation release2(vc::ControlRequest::release(2.0));
  vc::advance(held, release2, vc::ControlEvent::resume());
  EXPECT_EQ(held.phase, 1);
  EXPECT_EQ(vc::code(vc::advance(held, release2, vc::ControlEvent::acknowledged())), Refused);
  EXPECT_EQ(held.phase, 0);
  // The fade is absent after the rollback, so the voice can be released again as if the request
  // had not been made.
  EXPECT_FALSE(held.fade.has_value());

  // An unknown event kind is unexpected.
  vc::VoiceControl other = voice();
  vc::ControlOperation level(vc::ControlRequest::level(1.0));
  vc::advance(other, level, vc::ControlEvent::resume());
  // Built by hand because the named constructors used elsewhere give known kinds; 99 matches none
  // of them.
  EXPECT_EQ(vc::code(vc::advance(other, level, vc::ControlEvent{99, 0, 0})), Unexpected);
}

TEST(VoiceControl, AcknowledgedCountsAsResumeAfterRenderCommands) {
  vc::VoiceControl control = voice();
  control.mode_cents.clear();
  Driver d;  // acknowledges ModeEndAt, EndModeNow and EndPart
  EXPECT_EQ(d.run(control, vc::ControlRequest::stop()), Done);
  // Both modes and the timer appear after the acknowledgements, which shows that they move the
  // operation on just as a resume does.
  EXPECT_EQ(d.log, (std::vector<std::string>{"envelope", "mode end 1", "mode end 3", "clear 0:0", "timer 1"}));
}
