/*
 * Plays clicks through a host and its test renderer, from the request for a click to the moment
 * its slot is free again. A click leases one of 64 slots, waits in the book as pending, goes out
 * as a numbered command and gives the lease back when the renderer reports on it. Those reports
 * arrive while the rig plays, so the tests that expect a free slot play a little first. The later
 * tests cover the metronome, which adds clicks of its own on the host's ticks, and the settings
 * and shutdown around it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/src/json.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace vorn_native_audio::control {
namespace {

using vorn_test::host::Rig;
namespace json = vorn_base::json;
namespace cc = vorn_core::click_controller;
using click_host::ClickScope;

Rig rig_of() {
  auto made = vorn_test::host::make();
  // The error may be read only when there is no value, hence the choice in the message.
  EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
  return std::move(*made);
}

// The pointers lead into the host's own event rows and can dangle once more rows are added, so the
// tests collect them anew after playing.
std::vector<const json::Value*> clicks_of(const Host& host) {
  std::vector<const json::Value*> out;
  for (const json::Value& e : host.events().rows)
    if (json::find_str(e, "kind") == "click") out.push_back(&e);
  return out;
}

TEST(ClickHost, SixtyFourClicksLeaseEverySlotAndTheNextIsRefused) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // Times run from 1.0 to 1.63 s, ahead of the clock, so no slot comes free while the rest are
  // being leased.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(host.click_at(1.0 + 0.01 * i, i == 0, ClickScope::Loop).has_value()) << i;
  EXPECT_EQ(host.click_host().leased(), 64u);
  // Ids count from 1, so the last of 64 slots has id 64.
  EXPECT_EQ(host.click_host().book.pending.rbegin()->first, 64u);
  // The refused click must not use up a sequence number, so the count is compared before and
  // after.
  const std::uint64_t sent = host.click_host().sent;
  auto refused = host.click_at(2.0, false, ClickScope::Loop);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Native click capacity exceeded.");
  EXPECT_EQ(host.click_host().sent, sent);
  const auto events = clicks_of(host);
  ASSERT_EQ(events.size(), 64u);
  EXPECT_EQ(json::dump(*events[0]), R"({"kind":"click","when":1.0,"accent":true,"scope":"loop"})");
}

TEST(ClickHost, AFailedSendGivesTheSlotBackWithItsNewGeneration) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // With the counter at its highest value the next send has no number left. It fails after the
  // slot was leased, which is the path that has to undo the lease.
  host.click_host().sent = std::numeric_limits<std::uint64_t>::max();
  auto r = host.click_at(1.0, false, ClickScope::Metronome);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Native click sequence exhausted.");
  EXPECT_FALSE(host.click_host().book.slots[0].occupied);
  // The generation is not wound back. A report that carries an older one can then never match a
  // later lease of the same slot.
  EXPECT_EQ(host.click_host().book.slots[0].generation, 1u);
  EXPECT_TRUE(host.click_host().book.pending.empty());
}

TEST(ClickHost, AClickSoundsFromTheFrameOfItsTimeAndRetires) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // Chosen to fall between two frames. At 48,000 frames a second, for example, it would be frame
  // 5,925.92, and the click must begin on 5,926, never earlier.
  const double when = 0.1234567;
  ASSERT_TRUE(host.click_at(when, true, ClickScope::Loop).has_value());
  EXPECT_FALSE(host.click_host().drained());
  std::vector<float> left;
  ASSERT_TRUE(rig.play(0.3, &left).has_value());
  // Starting from the size keeps a silent output apart from a click on frame 0.
  std::size_t first = left.size();
  for (std::size_t i = 0; i < left.size(); ++i)
    if (left[i] != 0.0f) {
      first = i;
      break;
    }
  // The route starts it on its frame; the mix hands it out after its own
  // latency, as every sound.
  const std::uint64_t latency = host.port().shared()->monitor_latency.load();
  EXPECT_EQ(first, static_cast<std::size_t>(std::ceil(when * vorn_test::host::rate)) + latency);
  EXPECT_TRUE(host.click_host().drained());
  EXPECT_EQ(host.click_host().book.retired, 1u);
  // The counts must agree at rest: one sent, one acknowledged, one retired, none forced.
  EXPECT_EQ(json::dump(host.click_host().cleanup()),
            R"({"leases":0,"pending":0,"sent":1,"acknowledged":1,"retired":1,"forced":0})");
}

TEST(ClickHost, AClickTooLateForItsFrameGivesItsLeaseBack) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  rig.render_to(0.5);
  // The time has passed, but it is a valid time, so the host accepts and leases. The renderer then
  // finds the frame gone, and its report frees the slot without failing the play.
  ASSERT_TRUE(host.click_at(0.1, false, ClickScope::Loop).has_value());
  ASSERT_EQ(host.click_host().leased(), 1u);
  ASSERT_TRUE(rig.play(0.05).has_value());
  EXPECT_EQ(host.click_host().leased(), 0u);
  EXPECT_TRUE(host.click_host().drained());
}

TEST(ClickHost, AClickAtNoTimeOrBeforeTheClockIsRefusedWithoutALease) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  rig.render_to(0.1);
  const std::uint64_t sent = host.commands_sent();
  // NaN, both infinities and anything below zero are refused, down to a nanosecond before the
  // start. Zero itself is accepted below although the clock stands at 0.1, so the check asks for a
  // valid time and not for a future one.
  for (const double when : {std::nan(""), HUGE_VAL, -HUGE_VAL, -242.0, -1e-9}) {
    const auto refused = host.click_at(when, false, ClickScope::Loop);
    ASSERT_FALSE(refused.has_value()) << when;
    EXPECT_EQ(refused.error(), "Invalid click time.");
  }
  EXPECT_EQ(host.click_host().leased(), 0u);
  EXPECT_EQ(host.commands_sent(), sent);
  ASSERT_TRUE(host.click_at(0.0, false, ClickScope::Loop).has_value()) << "the clock's start is a time";
  ASSERT_TRUE(rig.play(0.05).has_value());
  EXPECT_EQ(host.click_host().leased(), 0u);
}

TEST(ClickHost, CancelsTakeTheirScopeFromTheirTime) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  ASSERT_TRUE(host.click_at(1.0, false, ClickScope::Loop).has_value());
  ASSERT_TRUE(host.click_at(2.0, false, ClickScope::Loop).has_value());
  ASSERT_TRUE(host.click_at(2.0, false, ClickScope::Metronome).has_value());
  // Of the loop clicks at 1.0 and 2.0 only the second lies at or after 1.5. The metronome click at
  // 2.0 is late enough but has the other scope.
  ASSERT_TRUE(host.cancel_clicks(static_cast<std::uint8_t>(ClickScope::Loop), 1.5).has_value());
  // Held by reference, so the checks after the second cancel see the new state. A cancelled click
  // stays in the book, marked, until the renderer has reported on it.
  const auto& pending = host.click_host().book.pending;
  EXPECT_FALSE(pending.at(1).cancelled);
  EXPECT_TRUE(pending.at(2).cancelled);
  EXPECT_FALSE(pending.at(3).cancelled);
  // With no time given, the cancel reaches back to the click at 1.0 as well.
  ASSERT_TRUE(host.cancel_clicks(click_host::all_scopes, std::nullopt).has_value());
  EXPECT_TRUE(pending.at(1).cancelled);
  EXPECT_TRUE(pending.at(3).cancelled);
  EXPECT_EQ(host.click_host().sent, 6u);
}

TEST(ClickHost, ATapStartsAFreeMetronomeAndSwitchingOffQuietsEverything) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  rig.render_to(0.5);
  // Without a beat grid a plain start does nothing.
  ASSERT_TRUE(host.click_command(cc::command::Set{true}).has_value());
  EXPECT_TRUE(host.click_host().enabled);
  // Enabled and running are separate: the metronome is switched on here but has no beat to follow.
  EXPECT_FALSE(host.click_host().running);
  EXPECT_TRUE(clicks_of(host).empty());
  ASSERT_TRUE(host.click_command(cc::command::Set{false}).has_value());

  // Read before the tap, because the first click is expected exactly 0.05 s after this moment.
  const double now = host.now();
  ASSERT_TRUE(host.click_command(cc::command::Tap{}).has_value());
  ASSERT_TRUE(host.click_host().running);
  EXPECT_TRUE(host.click_host().free);
  const auto clicks = clicks_of(host);
  ASSERT_EQ(clicks.size(), 1u);
  EXPECT_DOUBLE_EQ(*json::find_f64(*clicks[0], "when"), now + 0.05);
  EXPECT_EQ(json::find_str(*clicks[0], "scope"), "metronome");
  EXPECT_EQ(json::find_bool(*clicks[0], "accent"), true);
  // Ticks keep the metronome 0.12 s ahead: at 100 bpm without a loop tempo
  // set, the next click waits for its tick.
  ASSERT_TRUE(rig.play(0.7).has_value());
  // A beat at 100 bpm is 0.6 s, so clicks fall 0.05, 0.65 and 1.25 s after the tap. Playing 0.7 s
  // with 0.12 s of lead reaches 0.82, which takes in two of them.
  EXPECT_EQ(clicks_of(host).size(), 2u);
  ASSERT_TRUE(host.click_command(cc::command::Set{false}).has_value());
  EXPECT_FALSE(host.click_host().running);
  EXPECT_FALSE(host.click_host().metronome_timer.has_value());
  for (const auto& [slot, pending] : host.click_host().book.pending) EXPECT_TRUE(pending.cancelled) << slot;
}

// On a demo's beat grid (120 bpm, 4 beats a bar) the metronome's first tick
// is the first beat at least 10 ms after its start: a start just past beat 2,
// or within 10 ms before it, ticks first on beat 3, at 1.5 s from the origin.
TEST(ClickHost, AMetronomeOnTheGridStartsOnTheNextBeatFarEnoughAhead) {
  struct Case {
    double after;  // seconds from the grid's origin, to the next block
    double tick;
    double beat;
  };
  // A beat is 0.5 s. From 0.992 the beat at 1.0 is 8 ms away, too near, so 1.5 it is. From 0.85
  // the beat at 1.0 is 150 ms away, which is far enough.
  for (const Case c : {Case{1.004, 1.5, 3}, Case{0.992, 1.5, 3}, Case{0.85, 1.0, 2}}) {
    Rig rig = rig_of();
    Host& host = *rig.host;
    auto score = std::make_shared<vorn_core::demo::Score>();
    score->beats_per_bar = 4;
    score->tempo = 120;
    // The second event, at 16.0, lies well beyond the stretch played here, so the demo is still
    // running at the end.
    score->events = {{0.0, 60, 0.8, true}, {16.0, 60, 0.0, false}};
    // The demo begins 0.05 s after the start call, so the origin is worked out before that call.
    const double origin = host.now() + 0.05;
    ASSERT_TRUE(host.start(score).has_value());
    // Pumped as it plays: a demo whose clock jumps half a second stops.
    ASSERT_TRUE(rig.play(origin + c.after - host.now()).has_value());
    ASSERT_EQ(host.demo_state(), vorn_core::demo::State::Playing);
    // Playing goes in blocks and may overshoot. Less than 6 ms keeps 0.992 below 0.998, still
    // before the beat it is meant to precede.
    ASSERT_LT(host.now(), origin + c.after + 0.006);
    ASSERT_TRUE(host.click_command(cc::command::Set{true}).has_value());
    ASSERT_TRUE(host.click_host().running) << c.after;
    EXPECT_FALSE(host.click_host().free);
    EXPECT_TRUE(clicks_of(host).empty()) << "the first tick is beyond the 0.12 s horizon";
    EXPECT_NEAR(host.click_host().next_tick, origin + c.tick, 1e-9) << c.after;
    EXPECT_EQ(host.click_host().tick_beat, c.beat) << c.after;
    // The ticks sound on the grid; the bar's first beat is accented.
    ASSERT_TRUE(rig.play(origin + 2.05 - host.now()).has_value());
    const auto clicks = clicks_of(host);
    ASSERT_GE(clicks.size(), 2u) << c.after;
    const std::size_t last = clicks.size() - 1;
    EXPECT_NEAR(*json::find_f64(*clicks[0], "when"), origin + c.tick, 1e-9);
    EXPECT_EQ(json::find_str(*clicks[0], "scope"), "metronome");
    EXPECT_EQ(json::find_bool(*clicks[0], "accent"), false);
    EXPECT_NEAR(*json::find_f64(*clicks[last], "when"), origin + 2.0, 1e-9);
    EXPECT_EQ(json::find_bool(*clicks[last], "accent"), true);
    EXPECT_EQ(host.demo_state(), vorn_core::demo::State::Playing);
  }
}

TEST(ClickHost, TheLoopTimingIsTheHostsLookaheadLeadAndTick) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  auto timing = host.click_command(cc::command::LoopTiming{});
  ASSERT_TRUE(timing.has_value()) << timing.error();
  // std::get throws when the reply is of another kind, so a wrong answer fails the test here.
  const auto& t = std::get<cc::reply::LoopTiming>(*timing);
  EXPECT_EQ(t.lookahead, 0.1);
  EXPECT_EQ(t.latency, host.live_lead());
  EXPECT_EQ(t.tick, 25.0);
}

TEST(ClickHost, AStoppedHostRefusesClicksButAnswersItsQuestions) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  host.stop("test");
  auto set = host.click_command(cc::command::Set{true});
  ASSERT_FALSE(set.has_value());
  EXPECT_EQ(set.error(), "Native click is closed.");
  // Questions keep their answers after the stop; it is the changes that are refused.
  EXPECT_TRUE(host.click_command(cc::command::State{}).has_value());
  EXPECT_EQ(host.set_count_in(1).error(), "Native click is closed.");
}

TEST(ClickHost, CountInTakesZeroOneOrTwoBars) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  const std::uint64_t revision = host.settings_revision();
  ASSERT_TRUE(host.set_count_in(2).has_value());
  EXPECT_EQ(host.settings_revision(), revision + 1);
  // Setting the value already held succeeds but does not raise the revision.
  ASSERT_TRUE(host.set_count_in(2).has_value());
  EXPECT_EQ(host.settings_revision(), revision + 1);
  EXPECT_EQ(host.set_count_in(3).error(), "Count-in must be 0, 1 or 2 bars.");
  // The refused 3 left the earlier 2 in place.
  EXPECT_EQ(host.click_host().snapshot().count_in, 2);
}

TEST(ClickHost, ALostDeviceReleasesEveryLeaseByForce) {
  Rig rig = rig_of();
  Host& host = *rig.host;
  // The tap puts one metronome click in the book and the next line adds a loop click, which makes
  // the two forced releases.
  ASSERT_TRUE(host.click_command(cc::command::Tap{}).has_value());
  ASSERT_TRUE(host.click_at(1.0, false, ClickScope::Loop).has_value());
  host.click_host().after_device_drop();
  EXPECT_EQ(host.click_host().forced, 2u);
  EXPECT_EQ(host.click_host().leased(), 0u);
  EXPECT_TRUE(host.click_host().book.pending.empty());
  EXPECT_FALSE(host.click_host().running);
  // Slots lease again from the first, their generations starting over.
  ASSERT_TRUE(host.click_at(1.5, false, ClickScope::Loop).has_value());
  // A dropped device resets the slots completely, unlike a failed send, which leaves the
  // generation raised.
  EXPECT_EQ(host.click_host().book.pending.begin()->second.generation, 1u);
}

}  // namespace
}  // namespace vorn_native_audio::control
