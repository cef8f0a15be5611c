/*
 * Drives a host by hand, with control times in seconds passed to pump, to check its wall timers,
 * the order of steps in a tick, the end of a finite session and the rows the demo logs. No real
 * clock takes part: a test renders audio as far as it wants and then pumps at a time of its
 * choice. Refusals are compared by their full text, so a change of wording shows here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "native-audio/src/control/host.h"
#include "test-support/src/alloc_guard.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Options;
using vorn_test::host::Rig;
namespace json = vorn_base::json;
namespace demo = vorn_core::demo;

// The check is an EXPECT because a fatal assertion cannot be used in a function that returns a
// value.
Rig rig_of(const Options& options = {}) {
  auto made = vorn_test::host::make(options);
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

TEST(HostTimers, DueTimesIntervalsAndRefusals) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // This pump sets the control time that delays are counted from, so the due times below start at
  // 10.
  ASSERT_TRUE(host.pump(10.0).has_value());
  // The 99 seconds asked for are ignored: 10 plus the metronome's own 0.025 gives 10.025.
  const auto metro = host.timer(timer::Metro{}, 99.0);
  ASSERT_TRUE(metro.has_value());
  EXPECT_EQ(host.timers().entries().at(*metro).due, 10.025) << "the delay is the kind's own interval";
  // A voice timer does use the delay it is given. Zero is allowed and makes it due at the current
  // time, 10.0.
  const auto voice = host.timer(timer::Voice{7}, 0.0);
  ASSERT_TRUE(voice.has_value());
  EXPECT_EQ(host.timers().entries().at(*voice).due, 10.0);

  struct Refused {
    TimerKind kind;
    double delay;
  };
  // The first two are refused for their interval, zero and negative, although their delay of 1.0
  // is fine. The three voice timers are refused for a delay that is negative, not a number or
  // infinite.
  for (const Refused& r : {Refused{timer::Sequence{0.0}, 1.0}, Refused{timer::LoopTick{-1.0}, 1.0},
                           Refused{timer::Voice{1}, -0.5}, Refused{timer::Voice{1}, std::nan("")},
                           Refused{timer::Voice{1}, std::numeric_limits<double>::infinity()}}) {
    const auto made = host.timer(r.kind, r.delay);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error(), "Invalid wall timer time or interval.");
  }
  // Still the metronome and the voice alone: a refused timer leaves no entry.
  EXPECT_EQ(host.timers().entries().size(), 2u);
}

TEST(HostTimers, TheLastIdIsRefusedAndTheTableKeptAsItWas) {
  Rig rig = rig_of();
  // With the last id at the largest 32-bit value, the next would wrap round to 0. The request must
  // fail instead of reusing ids.
  rig.host->set_last_timer_id_for_test(std::numeric_limits<std::uint32_t>::max());
  const auto made = rig.host->timer(timer::Voice{1}, 0.0);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Wall timer IDs exhausted.");
  EXPECT_TRUE(rig.host->timers().empty());
}

TEST(HostTimers, AnInvalidControlTimeFailsThePumpWithTheTimerText) {
  Rig rig = rig_of();
  const auto pumped = rig.host->pump(-1.0);
  ASSERT_FALSE(pumped.has_value());
  EXPECT_EQ(pumped.error(), "Invalid wall timer time or interval.");
  EXPECT_TRUE(rig.host->pump(0.1).has_value()) << "the host stays usable";
}

std::shared_ptr<const demo::Score> short_score() {
  auto score = std::make_shared<demo::Score>();
  // The fast tempo lets the one note, on at 0.0 and off at 1.0, end well within the two seconds
  // the tests play.
  score->tempo = 600;
  score->events = {{0.0, 60, 0.8, true}, {1.0, 60, 0.0, false}};
  return score;
}

// Pumps every 25 ms, rendering to each tick, until `until` or the host stops.
void play(Rig& rig, double until) {
  for (double t = 0.025; t < until && !rig.host->stopped(); t += 0.025) {
    // Audio goes first, so that the pump at t finds the sound already rendered up to t.
    rig.render_to(t);
    ASSERT_TRUE(rig.host->pump(t).has_value());
  }
}

TEST(HostTick, AFiniteHostStopsAsFinishedOnceTheScoreEndsAnInteractiveOneKeepsRunning) {
  for (const bool interactive : {false, true}) {
    Rig rig = rig_of({interactive, !interactive, 1.0, std::nullopt});
    ASSERT_TRUE(rig.host->start(short_score()).has_value());
    play(rig, 2.0);
    // The demo reaches Finished on both kinds of host. Only the finite one turns that into a stop,
    // after which a second start is refused.
    EXPECT_EQ(rig.host->demo_state(), demo::State::Finished);
    if (interactive) {
      EXPECT_FALSE(rig.host->stopped());
    } else {
      EXPECT_EQ(rig.host->stop_reason(), "finished");
      const auto again = rig.host->start(short_score());
      ASSERT_FALSE(again.has_value());
      EXPECT_EQ(again.error(), "This finite session has already started or stopped.");
    }
  }
}

TEST(HostTick, TheDemoLogsItsNotesAndStatesInTheirShapes) {
  Rig rig = rig_of({false, true, 1.0, std::nullopt});
  ASSERT_TRUE(rig.host->start(short_score()).has_value());
  play(rig, 2.0);
  // The shapes are checked only on rows that turn up, so these flags make sure that each kind did.
  bool note_on = false, note_off = false, finished = false;
  for (const json::Value& row : rig.host->events().rows) {
    const std::string kind = row["kind"];
    std::string keys;
    // Joins the keys in the order they stand in the row, so a field that is added, missing or
    // moved fails the comparison.
    for (const auto& [key, value] : row.items()) keys += key + " ";
    if (kind == "note-on") {
      note_on = true;
      EXPECT_EQ(keys, "kind midi velocity when audioTime ");
      EXPECT_EQ(row["midi"], 60.0);
    } else if (kind == "note-off") {
      note_off = true;
      EXPECT_EQ(keys, "kind midi when audioTime ");
    } else if (kind == "voice-on" || kind == "voice-off" || kind == "source-ended") {
      // The notes sound: their voices have rows of their own.
    } else {
      // Whatever is left must be a state row, so a kind of row not named here fails the test.
      EXPECT_EQ(kind, "state");
      EXPECT_EQ(keys, "kind state audioTime ");
      finished = finished || row["state"] == "Finished";
    }
  }
  EXPECT_TRUE(note_on && note_off && finished);
  EXPECT_TRUE(rig.host->scheduled().empty()) << "the notes came due";
}

// The tick's steps run in order and the first failure ends it: a faulted
// publisher fails it before the clock moves or a timer runs; once stopped,
// the fault no longer fails it.
TEST(HostTick, StepsRunInOrderAndAFailureEndsTheTick) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto [sender, receiver] = visuals::channel(16);
  ASSERT_TRUE(host.attach_visual_events(std::move(sender)).has_value());
  // Due at 0.0, so a pump at 1.0 that got as far as the timers would run it. Finding it still in
  // the table shows that the tick ended earlier.
  ASSERT_TRUE(host.timer(timer::Voice{3}, 0.0).has_value());
  // Puts the publisher at its last number, so the publish that follows finds none left and leaves
  // a fault. The publish returns nothing; the next pump reports it.
  host.visuals()->set_published_for_test(std::numeric_limits<std::uint64_t>::max());
  host.visuals()->publish(visual::Move{60, 0, 0}, 0, 0);
  const auto pumped = host.pump(1.0);
  ASSERT_FALSE(pumped.has_value());
  EXPECT_EQ(pumped.error(), "Native visual event sequence exhausted.");
  EXPECT_EQ(host.control_seconds(), 0.0);
  EXPECT_EQ(host.timers().entries().size(), 1u);
  host.stop("user-stop");
  EXPECT_TRUE(host.pump(1.0).has_value());
  EXPECT_TRUE(host.timers().empty());
  EXPECT_EQ(host.control_seconds(), 1.0);
}

TEST(HostTick, AnIdleTickAllocatesNothing) {
  Rig rig = rig_of();
  // The first tick runs outside the guarded block, so anything it allocates once does not count.
  // The loop goes on from 0.004 to 0.198 seconds.
  ASSERT_TRUE(rig.host->pump(0.002).has_value());
  VORN_EXPECT_NO_ALLOC({
    for (int i = 2; i < 100; ++i) ASSERT_TRUE(rig.host->pump(0.002 * i).has_value());
  });
}

// The later stop changes nothing, so a session the user ended does not read as finished
// afterwards.
TEST(HostStop, TheFirstReasonStays) {
  Rig rig = rig_of();
  rig.host->stop("user-stop");
  rig.host->stop("finished");
  EXPECT_EQ(rig.host->stop_reason(), "user-stop");
}

}  // namespace
}  // namespace vorn_native_audio::control
