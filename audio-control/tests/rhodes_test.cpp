/*
 * Runs tine voices through the session against a scripted host and compares the effects they ask
 * for, in order, with the host's log. Most tests commit one voice, send it a request that runs to
 * its end, and clear the log before the next one. The host's clock, gain and room decide its
 * answers, so a test sets them before the run they should affect. One test steps the operation by
 * hand instead, to look at the control's state between effects.
 */
#include "audio-control/src/rhodes.h"

#include <gtest/gtest.h>

#include "audio-control/tests/script.h"

namespace vorn_audio_control::session {
namespace {

using testing::Script;
namespace family = vorn_dsp::family;
using Strings = std::vector<std::string>;

// One committed tine voice in slot 1, generation 1 (profile value 0.3 s).
struct Tine {
  // Declared before r, which is reserved from it while the members are being initialised.
  Session<96> session = *Session<96>::create();
  Reservation r = *session.reserve();
  Script host;

  Tine() {
    // The absolute times in the expected logs count from this clock: a release 3 ms ahead shows as
    // 1.003.
    host.clock = 1.0;
    EXPECT_TRUE(session.commit(r, testing::voice_for(r.slot, r.generation, family::Kind::Rhodes, std::nullopt, 0.5, 2.5)));
  }
  std::expected<bool, std::string> run(const VoiceRequest& request) { return session.run(r.voice_id, request, host); }
  // Works only while the voice is live; once it has ended, the session has nothing to return for
  // its id.
  bool held() { return session.get(r.voice_id).value()->held(); }
};

// The pattern needs exactly one %d, filled with 0 to modes - 1. Text beyond 63 characters would be
// cut off.
Strings with_each_mode(const char* pattern, int modes) {
  Strings out;
  for (int m = 0; m < modes; ++m) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, m);
    out.push_back(text);
  }
  return out;
}

Strings joined(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(TineVoice, ReleaseRampsReleasesTheModesAndWaitsForTheRing) {
  Tine t;
  // Two checks in one: value() throws if the run failed, and false would mean the session found no
  // live voice.
  ASSERT_TRUE(t.run(VoiceRequest::release()).value());
  // Released 3 ms from now over 0.55 × 0.3 + 0.06 s; the modes end 0.1 s
  // after; the timer adds the 2.5 s ring to (0.003 + 0.225 + 0.25) s.
  EXPECT_EQ(t.host.log, joined({{"cancel sources", "now", "render 1/1 kind 0 mode 0 1.003 1 0.225"},
                                with_each_mode("render 1/1 kind 4 mode %d 1.328 0 0", 5),
                                {"timer 2978 ms"}}));
  // No longer held, yet still live: the session keeps the voice until its timer request has run.
  EXPECT_FALSE(t.held());

  t.host.log.clear();
  ASSERT_TRUE(t.run(VoiceRequest::timer_due()).value());
  EXPECT_EQ(t.host.log, joined({{"cancel sources"}, with_each_mode("render 1/1 kind 5 mode %d 0 0 0", 5),
                                {"render 1/1 kind 6 mode 0 0 0 0", "ended 1"}}));
  EXPECT_FALSE(t.session.get(t.r.voice_id));
  EXPECT_EQ(t.session.logical_ended(), 1u);
}

TEST(TineVoice, ReleaseAtALaterTimeWaitsForIt) {
  Tine t;
  ASSERT_TRUE(t.run(VoiceRequest::release(2.0)).value());
  // Guards the index below, where entries 0 and 1 are the cancel and the clock.
  ASSERT_GE(t.host.log.size(), 3u);
  // The given time is used as it stands, without the 3 ms lead, and the ramp is still 0.225 s
  // long.
  EXPECT_EQ(t.host.log[2], "render 1/1 kind 0 mode 0 2 1 0.225");
}

TEST(TineVoice, StopFallsFromTheRenderersGain) {
  // With no gain from the renderer the fall starts from 1. The timer is the 2.5 s ring plus 40 ms
  // in both cases.
  for (const std::optional<float> gain : {std::optional<float>(0.5f), std::optional<float>()}) {
    Tine t;
    t.host.gain = gain;
    ASSERT_TRUE(t.run(VoiceRequest::stop()).value());
    const std::string ramp = gain ? "render 1/1 kind 0 mode 0 1 0.5 0.006" : "render 1/1 kind 0 mode 0 1 1 0.006";
    EXPECT_EQ(t.host.log, joined({{"cancel sources", "now", "gain", ramp},
                                  with_each_mode("render 1/1 kind 4 mode %d 1.008 0 0", 5),
                                  {"timer 2540 ms"}}));
  }
}

TEST(TineVoice, BendMovesTheFourTines) {
  Tine t;
  ASSERT_TRUE(t.run(VoiceRequest::value(3.0)).value());  // clamped to 2 semitones
  Strings want;
  // A bend reaches modes 0 to 3 only, while a release ends five. The clock is asked again before
  // each command, and 2 semitones are sent as 200 cents.
  for (int m = 0; m < 4; ++m) {
    want.push_back("now");
    want.push_back("render 1/1 kind 2 mode " + std::to_string(m) + " 200 1 0.025");
  }
  EXPECT_EQ(t.host.log, want);
  t.host.log.clear();
  ASSERT_TRUE(t.run(VoiceRequest::signal(0.25)).value());
  EXPECT_EQ(t.host.log, (Strings{"now", "render 1/1 kind 3 mode 0 0.25 1 0.03"}));
}

TEST(TineVoice, FullQueueGivesTheReleaseBack) {
  Tine t;
  // With no room, the release's first command is already refused, after the control has marked
  // itself released.
  t.host.room = 0;
  EXPECT_EQ(t.run(VoiceRequest::release()).error(), "Control queue full; no command was silently dropped.");
  EXPECT_TRUE(t.held());
  // The claim on the shared mode came back with it: the release can be tried again.
  t.host.room.reset();
  t.host.log.clear();
  ASSERT_TRUE(t.run(VoiceRequest::release()).value());
  // Cancel, clock, ramp, five modes and timer make nine, so the second try runs in full.
  EXPECT_EQ(t.host.log.size(), 9u);
  EXPECT_FALSE(t.held());
}

// Driven by hand: a full queue at the release's first command gives the
// control's claim on the shared mode back.
TEST(TineVoice, AFailedStepInterruptsTheControl) {
  Tine t;
  // Reads the control from the session at each call, so it shows the state between two steps.
  const auto mode = [&] { return std::get<rhodes::Control>(t.session.get(t.r.voice_id).value()->control).shared.mode; };
  Operation op = t.session.run(t.r.voice_id, VoiceRequest::release());
  const auto effect = [](Operation::Step& step) { return std::get<operation::Posted<VoiceEffect>>(step).effect; };
  // The first advance carries no reply, as nothing has been asked yet.
  auto step = op.advance(std::nullopt);
  EXPECT_TRUE(std::holds_alternative<effect::CancelPendingSources>(effect(step)));
  step = op.advance(reply::Done{});
  EXPECT_TRUE(std::holds_alternative<effect::Now>(effect(step)));
  // The claim is made before the clock is answered, so a failure in any later step has to undo it.
  EXPECT_EQ(mode(), 1);
  step = op.advance(reply::Time{1.0});
  EXPECT_TRUE(std::holds_alternative<effect::Command>(effect(step)));
  EXPECT_FALSE(t.held());
  // Advancing without a reply leaves the operation where it was, so the Full below still answers
  // the same command.
  EXPECT_TRUE(std::holds_alternative<operation::Waiting>(op.advance(std::nullopt)));  // no answer yet
  step = op.advance(reply::Full{});
  const auto* end = std::get_if<operation::Completed<Outcome>>(&step);
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(end->value.error(), "Control queue full; no command was silently dropped.");
  EXPECT_EQ(mode(), 0);
  EXPECT_TRUE(t.held());
}

TEST(TineVoice, EachVoiceReleasesOnceAndMayStillStop) {
  Tine t;
  ASSERT_TRUE(t.run(VoiceRequest::release()).value());
  t.host.log.clear();
  ASSERT_TRUE(t.run(VoiceRequest::release()).value());  // released already
  // The repeated release succeeds but sends no render command and starts no second timer.
  EXPECT_EQ(t.host.log, Strings{"cancel sources"});
  t.host.log.clear();
  ASSERT_TRUE(t.run(VoiceRequest::stop()).value());
  EXPECT_EQ(t.host.log.size(), 10u);  // asks the gain, ramps, ends the modes, waits

  // Another tine voice of the session releases and ends on its own.
  const Reservation other = *t.session.reserve();
  ASSERT_TRUE(t.session.commit(
      other, testing::voice_for(other.slot, other.generation, family::Kind::Rhodes, std::nullopt, 0.5, 2.5)));
  t.host.log.clear();
  ASSERT_TRUE(t.session.run(other.voice_id, VoiceRequest::release(), t.host).value());
  // The full nine effects again: the first voice's release and stop have not used up this one's.
  EXPECT_EQ(t.host.log.size(), 9u);
  ASSERT_TRUE(t.session.run(other.voice_id, VoiceRequest::timer_due(), t.host).value());
  ASSERT_TRUE(t.run(VoiceRequest::timer_due()).value());
  EXPECT_EQ(t.session.logical_ended(), 2u);
}

TEST(TineVoice, RingTimerAddsTheRingUnlessTheDelayIsFinal) {
  // The ring is in seconds and the delay in milliseconds: 2.5 × 1000 + 10 = 2510. With the first
  // argument false, or the last one true, the delay passes through unchanged.
  EXPECT_EQ(rhodes::ring_delay(true, 2.5, 10.0), 2510.0);
  EXPECT_EQ(rhodes::ring_delay(false, 2.5, 10.0), 10.0);
  EXPECT_EQ(rhodes::ring_delay(true, 2.5, 10.0, true), 10.0);
}

}  // namespace
}  // namespace vorn_audio_control::session
