// The Link session on the scripted library: tempo scaling and its bounds,
// following peers' starts and stops, quantized starts, phase, local
// commands, the report, and closing without waiting.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "native-window/src/link/fake_backend.h"
#include "native-window/src/link/link.h"
#include "native-window/tests/link/scripted_looper.h"

namespace vorn_native_window::link {
namespace {

namespace looper = vorn_core::looper;
using sdk::FakeBackend;
using vorn_native_audio::lifecycle::Lifecycle;

// Tests drive a real Link against a fake library, whose clock and peers they set, and a looper
// that records what it is asked to do. The usual order is to set the looper's mode and scripted
// replies, turn Link on, join peers, change a peer's state and then poll. Results are read from
// the looper's records, the lifecycle's cuts and the session. Link time moves only when a test
// advances or sets the fake clock, while the looper stamps its start requests from the real
// monotonic clock.
struct Fixture {
  std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
  Link link{fake};
  ScriptedLooper looper;
  Lifecycle lifecycle = Lifecycle::make();

  // An ASSERT in a helper returns only from the helper, so a failure here is recorded but the
  // calling test runs on.
  void turn_on(bool sync = true) {
    const auto r = link.settings(looper, lifecycle, true, sync);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // The clock moves by one poll interval first, because a pump that comes sooner leaves the
  // session as it was. Tests that need an exact time at the poll set the clock one interval early.
  void poll(bool follow = true) {
    fake->advance(poll_micros);
    const auto r = link.pump(looper, lifecycle, follow);
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  // Peers appear and are seen by one poll.
  void join(std::uint64_t peers = 1) {
    fake->set_peers(peers);
    poll();
  }
};

// Doubling or halving stops once the tempo is in range: 10'000 halves six times to 156.25 and 1
// doubles six times to 64. 0.5 and 20'000 would reach those same values with a seventh step, so it
// is the peer's raw tempo that is refused.
TEST(Link, PeerTemposAreBroughtIntoRangeByOctavesAndBadOnesIgnored) {
  struct Case {
    double peers;
    std::optional<double> applied;
  };
  for (const Case c : {Case{300, 150}, Case{30, 60}, Case{100, 100}, Case{0.5, {}}, Case{20'000, {}},
                       Case{NAN, {}}, Case{1e9, {}}, Case{10'000, 156.25}, Case{1, 64}}) {
    Fixture f;
    f.turn_on();
    f.join();
    f.fake->peer_tempo(c.peers);
    f.poll();
    if (c.applied) {
      ASSERT_EQ(f.looper.tempos.size(), 1u) << c.peers;
      EXPECT_DOUBLE_EQ(f.looper.tempos[0], *c.applied) << c.peers;
      // The peer's tempo has not changed, so a second poll must not set the looper's tempo again.
      f.poll();
      EXPECT_EQ(f.looper.tempos.size(), 1u) << "applied once";
    } else {
      EXPECT_TRUE(f.looper.tempos.empty()) << c.peers;
    }
  }
  Fixture f;
  // The peer's 300 halves to 150, which is 0.00005 away from this tempo and so under the
  // threshold.
  f.looper.tempo = 150.00005;
  f.turn_on();
  f.fake->peer_tempo(300);
  f.join();
  EXPECT_TRUE(f.looper.tempos.empty()) << "within 0.0001 BPM is left alone";
  EXPECT_EQ(scale_for(300), 0.5);
  EXPECT_EQ(scale_for(30), 2.0);
}

TEST(Link, EnablingCreatesTheInstanceAtTheLocalTempoAndPollsAtMostEveryFiveMilliseconds) {
  Fixture f;
  // Differs from the scripted looper's default of 120, so the timeline can only have got 90 from
  // the looper.
  f.looper.tempo = 90;
  f.turn_on(false);
  EXPECT_EQ(f.fake->alive(), 1);
  EXPECT_TRUE(f.fake->enabled());
  EXPECT_EQ(f.fake->peer_name(), "VORN");
  EXPECT_DOUBLE_EQ(f.fake->timeline().bpm, 90);
  ASSERT_TRUE(f.link.pump(f.looper, f.lifecycle, true).has_value());
  f.fake->set_peers(2);
  f.fake->advance(4999);
  ASSERT_TRUE(f.link.pump(f.looper, f.lifecycle, true).has_value());
  EXPECT_EQ(f.link.session()->peers, 0u) << "too soon";
  // Completes exactly 5000 microseconds since the last pump that could poll, which shows that the
  // limit itself is long enough.
  f.fake->advance(1);
  ASSERT_TRUE(f.link.pump(f.looper, f.lifecycle, true).has_value());
  EXPECT_EQ(f.link.session()->peers, 2u);
}

TEST(Link, APeerStartWhileRecordingBeginsAtTheNextBarBeyondTheLead) {
  Fixture f;
  f.looper.looper_mode = "recording";
  f.looper.lead = 0.1;
  f.turn_on();
  f.join();
  // The timeline began at beat 0 when Link was enabled; 1.5 s later is beat 3.
  const std::int64_t origin = f.fake->timeline().time_origin;
  // The poll adds its 5 ms before pumping, so the session sees 1.5 s. At 120 BPM a beat lasts 0.5
  // s and a bar of four beats 2 s.
  f.fake->set_clock(origin + 1'495'000);
  f.fake->peer_playing(true, origin + 1'400'000);
  f.poll();
  ASSERT_EQ(f.looper.starts.size(), 1u);
  // Earliest is 1.6 s (beat 3.2): the bar at beat 4 is 2 s, 0.5 s ahead.
  const auto [at, asked] = f.looper.starts[0];
  // Both values are real monotonic nanoseconds, the second taken inside play_at. The 20 ms
  // tolerance absorbs the time that passes between working out the start and asking for it.
  EXPECT_NEAR(static_cast<double>(at) - static_cast<double>(asked), 500e6, 20e6);
  EXPECT_TRUE(f.looper.log == std::vector<std::string>{"play_at"});

  // A start lead that puts the earliest past the bar moves it one bar on.
  Fixture g;
  g.looper.looper_mode = "recording";
  // 1.5 s plus this lead is 1.996 s, only 4 ms before the bar at 2 s, and that bar is expected to
  // be passed over.
  g.looper.lead = 0.496;
  g.turn_on();
  g.join();
  const std::int64_t o = g.fake->timeline().time_origin;
  g.fake->set_clock(o + 1'495'000);
  g.fake->peer_playing(true, o + 1'400'000);
  g.poll();
  ASSERT_EQ(g.looper.starts.size(), 1u);
  // The start lands on beat 8 at 4 s, which is 2.5 s after the poll and one bar later than in the
  // first case.
  EXPECT_NEAR(static_cast<double>(g.looper.starts[0].first - g.looper.starts[0].second), 2.5e9, 20e6);
}

// The two rounds differ only in what play_at leaves behind: a looper already playing, or one with
// its launch still pending. An earlier cut must stay in force until the looper really plays, so
// only the first of these clears it.
TEST(Link, AFollowedStartRemembersTheLaunchAndLiftsAnEarlierCutOnceItPlays) {
  for (const bool plays_at_once : {false, true}) {
    Fixture f;
    f.looper.looper_mode = "recording";
    if (plays_at_once)
      f.looper.after_play_at = "playing";
    else
      f.looper.pending_after_play_at = true;
    f.looper.beat = [](std::uint64_t) { return 3.0; };
    f.turn_on();
    f.join();
    f.lifecycle.cut_output();
    // The stamp is 10 microseconds after the time the poll will read, so the start is still
    // slightly ahead when it is seen.
    f.fake->peer_playing(true, f.fake->clock() + poll_micros + 10);
    f.poll();
    ASSERT_EQ(f.looper.starts.size(), 1u);
    EXPECT_EQ(f.link.session()->waiting, !plays_at_once);
    EXPECT_EQ(f.link.session()->offset, 3.0) << "the looper's beat at the start";
    EXPECT_EQ(f.lifecycle.cut_at() == 0, plays_at_once);
  }
}

TEST(Link, StartsTooFarAheadBeforeJoiningOrWhileNotFollowingAreIgnored) {
  {
    Fixture f;
    f.looper.looper_mode = "recording";
    f.turn_on();
    f.join();
    // The poll uses up 5 ms of this, leaving 6.995 s, still over the limit.
    f.fake->peer_playing(true, f.fake->clock() + 7'000'000);
    f.poll();
    EXPECT_TRUE(f.looper.starts.empty()) << "over 6.5 s ahead";
  }
  {
    Fixture f;
    f.looper.looper_mode = "recording";
    f.turn_on();
    // The peer is already playing when the join's poll first sees it. The extra poll checks that
    // the start is not picked up late either.
    f.fake->peer_playing(true, f.fake->clock());
    f.join();
    f.poll();
    EXPECT_TRUE(f.looper.starts.empty()) << "started before this program joined";
  }
  {
    Fixture f;
    f.looper.looper_mode = "recording";
    f.turn_on();
    f.join();
    f.fake->peer_playing(true, f.fake->clock() + 1);
    // This poll sees the start while following is off. Turning following back on for the next poll
    // must not replay it.
    f.poll(false);
    f.poll(true);
    EXPECT_TRUE(f.looper.starts.empty()) << "started while not following";
  }
  {
    Fixture f;
    f.looper.looper_mode = "recording";
    f.turn_on(false);
    f.join();
    f.fake->peer_playing(true, f.fake->clock() + 1);
    f.poll();
    EXPECT_TRUE(f.looper.starts.empty()) << "without start/stop sync";
  }
}

// The peer plays before the join, so its start is not followed and the log stays empty until the
// stop. That is why the log must hold exactly one entry at the end.
TEST(Link, APeerStopCutsTheOutputAndStopsThePlayingLooper) {
  Fixture f;
  f.looper.looper_mode = "playing";
  f.looper.after_stop = "paused";
  f.turn_on();
  f.fake->peer_playing(true, f.fake->clock());
  f.join();
  f.poll();
  // Counted after the join, so the comparison covers only the cut made by the stop.
  const auto cuts = f.lifecycle.cuts();
  f.fake->peer_playing(false, f.fake->clock() + 1);
  f.poll();
  EXPECT_EQ(f.lifecycle.cuts(), cuts + 1);
  EXPECT_EQ(f.looper.log, std::vector<std::string>{"Stop"});
}

TEST(Link, PlayWhileRecordingWaitsForTheBarAmongPeersAndAloneLeadsTheTimeline) {
  // Among peers every start from rest waits for the bar; a Play while
  // playing runs as it is.
  for (const auto& [mode, ran] : {std::pair{"recording", "play_at"}, {"paused", "play_at"}, {"empty", "play_at"},
                                  {"playing", "Play"}}) {
    Fixture f;
    f.looper.looper_mode = mode;
    f.turn_on();
    f.join();
    ASSERT_TRUE(f.link.local(f.looper, looper::Command{looper::Command::Play{}}, 5).has_value());
    EXPECT_EQ(f.looper.log, std::vector<std::string>{ran}) << mode;
  }
  // No peers join here, so Play runs at once with its gesture time passed through, and the
  // timeline is moved to fit the looper instead.
  Fixture f;
  f.looper.looper_mode = "recording";
  f.looper.after_play = "playing";
  f.looper.beat = [](std::uint64_t) { return 6.25; };
  f.turn_on();
  ASSERT_TRUE(f.link.local(f.looper, looper::Command{looper::Command::Play{}}, 42).has_value());
  EXPECT_EQ(f.looper.log, std::vector<std::string>{"Play"});
  EXPECT_EQ(f.looper.gestures, std::vector<std::optional<std::uint64_t>>{42});
  // The looper's beat now stands on the Link timeline, with quantum 4.
  sdk::FakeBackend& b = *f.fake;
  const auto state = b.create_session_state();
  b.capture_app_session_state({}, state);
  // Expecting 6.25 rather than 2.25 shows that the whole beat position is carried over, not just
  // the place within the bar.
  EXPECT_NEAR(b.beat_at_time(state, b.clock(), 4), 6.25, 1e-6);
  EXPECT_TRUE(b.is_playing(state)) << "sync is on: the start goes out";
  EXPECT_EQ(b.time_for_is_playing(state), b.clock());
  b.destroy_session_state(state);
  // The timeline itself now stands at the looper's beat, so no offset remains between them.
  EXPECT_EQ(f.link.session()->offset, 0.0);
}

TEST(Link, SwitchingOffWithAPendingStartCutsAndStops) {
  Fixture f;
  f.looper.looper_mode = "recording";
  f.turn_on();
  f.join();
  // play_at leaves this flag alone unless told otherwise, so the followed start is still waiting
  // when Link is switched off.
  f.looper.launch_pending = true;
  f.fake->peer_playing(true, f.fake->clock() + 1);
  f.poll();
  ASSERT_TRUE(f.link.session()->waiting);
  const auto cuts = f.lifecycle.cuts();
  const auto report = f.link.settings(f.looper, f.lifecycle, false, true);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(f.lifecycle.cuts(), cuts + 1);
  EXPECT_EQ(f.looper.log.back(), "Stop");
  EXPECT_EQ(f.looper.taps_disabled, 1);
  EXPECT_EQ(f.looper.phases.back(), 0.0) << "the phase correction ends";
  EXPECT_FALSE(f.link.on());
}

// The argument is the beat difference plus 2, and the result lies in a range that includes -2 but
// not 2. A difference of 2.5 gives -1.5, and a difference of 6 is a whole bar more than 2, so it
// gives -2.
TEST(Link, ThePhaseErrorWrapsIntoMinusTwoToTwo) {
  EXPECT_DOUBLE_EQ(phase_error(2.5 + 2), -1.5);
  EXPECT_DOUBLE_EQ(phase_error(-2 + 2), -2.0);
  EXPECT_DOUBLE_EQ(phase_error(-2.5 + 2), 1.5);
  EXPECT_DOUBLE_EQ(phase_error(6 + 2), -2.0);

  // Among peers, a looper 2.5 beats behind the Link timeline is pulled back 1.5.
  Fixture f;
  f.looper.looper_mode = "playing";
  f.turn_on();
  f.join();
  const std::int64_t origin = f.fake->timeline().time_origin;
  f.fake->set_clock(origin + 1'000'000 - poll_micros);  // beat 2 at the poll
  f.looper.beat = [](std::uint64_t) { return -0.5; };
  f.poll();
  ASSERT_FALSE(f.looper.phases.empty());
  EXPECT_NEAR(f.looper.phases.back(), -1.5, 1e-6);
}

TEST(Link, TheReportWhileOffKeepsTheLocalTempoAndWaiting) {
  Fixture f;
  f.looper.tempo = 97;
  f.looper.launch_pending = true;
  // An empty enabled value leaves Link off, and the requested sync is still reported as false
  // while it is off.
  const auto off = f.link.settings(f.looper, f.lifecycle, std::nullopt, true);
  ASSERT_TRUE(off.has_value());
  // The text is compared whole, so key order, the 97.0 form and the nulls for a missing session
  // are all part of what is checked.
  EXPECT_EQ(vorn_base::json::dump(*off),
            R"({"enabled":false,"syncStartStop":false,"peers":0,"tempo":97.0,"waiting":true,"audioEnabled":false,)"
            R"("audioSending":false,"audioFrames":0,"audioDropped":0,"clockMicros":null,"beat":null})");
  EXPECT_EQ(f.link.set_audio(f.looper, true).error(), "Turn on Link before sharing audio.");
  f.looper.launch_pending = false;
  f.turn_on();
  const auto on = f.link.report(f.looper);
  EXPECT_EQ(on["enabled"], true);
  EXPECT_EQ(on["syncStartStop"], true);
  EXPECT_EQ(on["clockMicros"], f.fake->clock());
}

TEST(Link, LocalTempoGoesOutUnscaled) {
  Fixture f;
  f.link.local_tempo(80);  // off: nothing
  f.turn_on();
  // A peer's 300 would reach the looper as 150, but the looper's own tempo is sent as it stands.
  f.link.local_tempo(300);
  EXPECT_DOUBLE_EQ(f.fake->timeline().bpm, 300);
}

TEST(Link, DroppingTheValueJoinsASlowClose) {
  auto fake = std::make_shared<FakeBackend>();
  // The slow destroy makes the check after the scope fail if dropping the Link does not wait for
  // the close to finish.
  fake->set_destroy_delay(std::chrono::milliseconds(200));
  ScriptedLooper looper;
  Lifecycle lifecycle = Lifecycle::make();
  {
    Link link(fake);
    ASSERT_TRUE(link.settings(looper, lifecycle, true, false).has_value());
    ASSERT_TRUE(link.settings(looper, lifecycle, false, false).has_value());
    EXPECT_FALSE(link.on()) << "switching off does not wait";
  }
  EXPECT_EQ(fake->alive(), 0) << "the close thread finished before the value was gone";
}

TEST(Link, SwitchingOnAndOffAHundredTimesLeavesNothingBehind) {
  auto fake = std::make_shared<FakeBackend>();
  ScriptedLooper looper;
  Lifecycle lifecycle = Lifecycle::make();
  {
    // The inner scope destroys the Link before the count of live instances is read, since
    // switching off alone does not wait for the close.
    Link link(fake);
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(link.settings(looper, lifecycle, true, i % 2 == 0).has_value());
      fake->advance(poll_micros);
      ASSERT_TRUE(link.pump(looper, lifecycle, true).has_value());
      ASSERT_TRUE(link.settings(looper, lifecycle, false, false).has_value());
    }
  }
  EXPECT_EQ(fake->alive(), 0);
}

}  // namespace
}  // namespace vorn_native_window::link
