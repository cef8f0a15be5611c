/*
 * Runs commands through the click controller against a scripted host, then checks the response,
 * the logged effects and the state left behind. Most tests set the public fields of
 * NativeClickHost before a command and read them afterwards; those that need page effects or a
 * wrong reply supply their own answers through PageHost. Taps, lights and tokens stay in the
 * controller between runs, so the order of commands within a test matters.
 */
#include "core/src/click_controller/click_controller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/tests/click/click_host.h"

namespace cc = vorn_core::click_controller;
using vorn_core_test::click::NativeClickHost;

namespace {

// Copies the entries from index `from` on, which must not exceed the log's size. Taking the size
// before a command isolates the effects of that command.
std::vector<std::string> since(const std::vector<std::string>& log, std::size_t from) {
  return {log.begin() + static_cast<std::ptrdiff_t>(from), log.end()};
}

// A page-like host: every effect answered by `answer`, logged.
struct PageHost : cc::Host {
  // Has to be set before the first run, since calling an empty std::function throws.
  std::function<std::expected<cc::Reply, std::string>(const cc::Effect&)> answer;
  std::vector<std::string> log;
  std::expected<cc::Reply, std::string> apply(const cc::Effect& e) override {
    // Logged before it is answered, so a refused effect shows up in the log as well.
    log.push_back(cc::debug_text(e));
    return answer(e);
  }
};

TEST(ClickController, TapTempoAveragesUpToFourIntervalsWithinTwoAndAHalfSeconds) {
  cc::Controller c;
  NativeClickHost h;
  h.loop_bpm = 90;
  // ASSERT_TRUE returns from this lambda only, so a failed tap does not end the test by itself.
  auto tap_at = [&](double ms) {
    h.clock_ms = ms;
    ASSERT_TRUE(c.run(cc::command::TapTempo{}, h));
  };
  tap_at(0);
  EXPECT_EQ(h.loop_bpm, 90);  // one tap sets nothing
  tap_at(500);
  tap_at(1000);
  // Two intervals of 500 ms: 60000 / 500 = 120.
  EXPECT_EQ(h.loop_bpm, 120);
  tap_at(3501);  // 2501 ms after the last: a new series
  EXPECT_EQ(h.loop_bpm, 120);
  EXPECT_EQ(c.state().use()->taps, std::vector<double>{3501});
  // Together with 3501 these make six taps, so the oldest drops out. The intervals left are 500,
  // 500, 500 and 300 ms, 1800 in all.
  for (double ms : {4001.0, 4501.0, 5001.0, 5501.0, 5801.0}) tap_at(ms);
  // Five taps kept: 4001 … 5801, four intervals averaging 450 ms.
  EXPECT_EQ(c.state().use()->taps.size(), 5u);
  // 133.3 rounds to 133. Had 3501 been kept, the average would be 2300 / 5 = 460 ms, giving 130.
  EXPECT_EQ(h.loop_bpm, std::round(60000.0 / 450.0));
  // The tempo is clamped by the host.
  h.clock_ms = 10000;
  // 4199 ms after the last tap, so a new series starts. The 100 ms interval that follows asks for
  // 600, which is clamped to 220.
  tap_at(10000);
  tap_at(10100);
  EXPECT_EQ(h.loop_bpm, 220);
}

TEST(ClickController, BeatCountsBackFromTheNextMetronomeClick) {
  cc::Controller c;
  NativeClickHost h;
  h.enabled = true;
  h.loop_beat.reset();  // the loop tracks are not running
  h.running = true;
  h.next_beat = 8;
  h.frames = 48000;
  h.next_time = 1.25;
  // 48000 frames are 1 s and a beat lasts 0.5 s at 120, so beat 8 lies 0.25 s ahead: 8 - 0.25 /
  // 0.5 = 7.5.
  EXPECT_EQ(c.run(cc::command::Beat{}, h).value(), cc::Response(cc::reply::Number{7.5}));
  h.next_time = 9;  // far ahead: never below 0
  // 8 - (9 - 1) / 0.5 would be -8.
  EXPECT_EQ(c.run(cc::command::Beat{}, h).value(), cc::Response(cc::reply::Number{0}));
  // With the loop running, the loop's beat; with the click off, null.
  h.loop_beat = 3.25;
  // The metronome is still marked as running here, so this also shows that the loop's beat takes
  // precedence.
  EXPECT_EQ(c.run(cc::command::Beat{}, h).value(), cc::Response(cc::reply::Number{3.25}));
  h.enabled = false;
  EXPECT_EQ(c.run(cc::command::Beat{}, h).value(), cc::Response(cc::reply::Null{}));
}

TEST(ClickController, TapTurnsASoundingClickOffAndASilentOneOn) {
  cc::Controller c;
  NativeClickHost h;
  h.enabled = true;
  h.loop_beat = 0;  // tracks running: the click sounds
  std::size_t from = h.log.size();
  ASSERT_TRUE(c.run(cc::command::Tap{}, h));
  auto log = since(h.log, from);
  const std::vector<std::string> off{"Get(Settings)", "SetEnabled { settings: 1, on: false }", "Save", "MetroQuiet",
                                     "Get(Settings)", "Read { object: 1, field: Enabled }", "PublishEnabled(false)",
                                     "Find(Toggle)", "Find(Rail)"};
  // Only the tail is compared, which leaves the reads that come before SetEnabled unpinned.
  EXPECT_EQ(std::vector<std::string>(log.end() - static_cast<std::ptrdiff_t>(off.size()), log.end()), off);
  EXPECT_FALSE(h.enabled);

  // Off with the tracks running: on, with no free metronome.
  from = h.log.size();
  ASSERT_TRUE(c.run(cc::command::Tap{}, h));
  log = since(h.log, from);
  EXPECT_TRUE(h.enabled);
  EXPECT_EQ(std::count(log.begin(), log.end(), "MetroStart { free: true }"), 0);
  // Off with nothing running: a free metronome starts.
  h.enabled = false;
  h.loop_beat.reset();
  ASSERT_TRUE(c.run(cc::command::Tap{}, h));
  EXPECT_TRUE(h.running && h.free);
  EXPECT_EQ(h.log.back(), "Find(Rail)");
  EXPECT_FALSE(h.clicks.empty());  // the first tick scheduled the first click
  // The audio clock stands at 0, so the first click is at 0 + 0.05, inside the 0.1 s look-ahead.
  // Beat 0 carries the accent.
  EXPECT_EQ(h.clicks.front(), (NativeClickHost::Click{0.05, true, true}));
}

TEST(ClickController, CommandsWithoutAResponseFinishWithUnit) {
  cc::Controller c;
  NativeClickHost h;
  h.grid_meter = 3;
  ASSERT_EQ(c.run(cc::command::Set{true}, h).value(), cc::Response(cc::reply::Unit{}));
  EXPECT_EQ(std::count(h.log.begin(), h.log.end(), "MetroStart { free: false }"), 1);
  EXPECT_TRUE(h.running && !h.free);
  EXPECT_EQ(c.run(cc::command::State{}, h).value(), cc::Response(cc::reply::State{2}));
  EXPECT_EQ(c.run(cc::command::Meter{}, h).value(), cc::Response(cc::reply::Number{3}));
  // Here a grid exists whose meter reads 0, and further down there is no grid at all; both fall
  // back to 4.
  h.grid_meter = 0;
  EXPECT_EQ(c.run(cc::command::Meter{}, h).value(), cc::Response(cc::reply::Number{4}));
  h.grid_meter.reset();
  EXPECT_EQ(c.run(cc::command::Meter{}, h).value(), cc::Response(cc::reply::Number{4}));
  h.count_in = 2;
  EXPECT_EQ(c.run(cc::command::CountIn{}, h).value(), cc::Response(cc::reply::Number{2}));
  // 7 is the host's loop-cancel reference. With 256 latency frames nothing is added to the base
  // offset, so the third value is exactly 0.012.
  EXPECT_EQ(c.run(cc::command::LoopTiming{}, h).value(),
            cc::Response(cc::reply::LoopTiming{7, 0.1, 0.012, 25}));
  h.loop_beat.reset();
  h.enabled = false;
  EXPECT_EQ(c.run(cc::command::State{}, h).value(), cc::Response(cc::reply::State{0}));
}

TEST(ClickController, LoopClicksSoundWithTheClickOffOnlyWhenTheyCountIn) {
  cc::Controller c;
  NativeClickHost h;
  ASSERT_TRUE(c.run(cc::command::LoopClick{1.0, true, 0, false}, h));
  EXPECT_TRUE(h.clicks.empty());
  ASSERT_TRUE(c.run(cc::command::LoopClick{1.5, false, 1, true}, h));
  // The last flag is false because the click was asked for through MetroAt, not scheduled by the
  // metronome.
  EXPECT_EQ(h.clicks, (std::vector<NativeClickHost::Click>{{1.5, false, false}}));
  // A free metronome stops before a loop click sounds.
  h.enabled = true;
  // Set by hand with no timer behind it; the host's stop copes because it removes a timer only
  // when it holds an id.
  h.running = h.free = true;
  ASSERT_TRUE(c.run(cc::command::LoopClick{2.0, true, 2, false}, h));
  EXPECT_FALSE(h.running);
  EXPECT_EQ(h.log.back(), "MetroAt { when: 2.0, accent: true }");
}

TEST(ClickController, FailuresKeepTheirMemberNames) {
  cc::Controller c;
  PageHost wrong;
  // Unit answers every effect, so the first one that needs a value ends the run with a Reply
  // error.
  wrong.answer = [](const cc::Effect&) -> std::expected<cc::Reply, std::string> { return cc::reply::Unit{}; };
  auto r = c.run(cc::command::State{}, wrong);
  EXPECT_EQ(cc::debug_text(r.error()), "Model(Reply)");
  NativeClickHost h;
  h.enabled = true;
  // LedElapsed needs RemoveTick, which the native host refuses; its text comes back unchanged
  // inside Host(...).
  auto page = c.run(cc::command::LedElapsed{1, 9}, h);
  EXPECT_EQ(cc::debug_text(page.error()), "Host(\"Unexpected native click DOM effect: RemoveTick(9)\")");
  c.state().use()->disposed = true;
  EXPECT_EQ(cc::debug_text(c.run(cc::command::Meter{}, h).error()), "Model(Disposed)");
}

TEST(ClickController, TicksLightTheLedWithFreshTokens) {
  cc::Controller c;
  PageHost page;
  bool accent = true;
  page.answer = [&](const cc::Effect& e) -> std::expected<cc::Reply, std::string> {
    // Only the Led is found, as reference 8. That number and the captured 6 reappear as `led` and
    // `call` in the log entries below.
    if (auto* g = std::get_if<cc::effect::Find>(&e)) return cc::reply::Ref{g->element == cc::Element::Led ? 8u : 0u};
    if (std::holds_alternative<cc::effect::Get>(e)) return cc::reply::Ref{1};
    if (std::holds_alternative<cc::effect::Capture>(e)) return cc::reply::Ref{6};
    if (auto* rd = std::get_if<cc::effect::Read>(&e))
      return cc::reply::Bool{rd->field == cc::Field::TickAccent ? accent : true};
    return cc::reply::Unit{};
  };
  ASSERT_TRUE(c.run(cc::command::Tick{4}, page));
  // An accented tick keeps the light on for 110 ms, a plain one for 60 ms.
  EXPECT_EQ(page.log.back(), "ScheduleLed { token: 1, led: 8, milliseconds: 110.0, call: 6 }");
  accent = false;
  ASSERT_TRUE(c.run(cc::command::Tick{4}, page));
  EXPECT_EQ(page.log.back(), "ScheduleLed { token: 2, led: 8, milliseconds: 60.0, call: 6 }");
  // Both tokens are still held because no LedElapsed has run for either.
  EXPECT_EQ(c.state().use()->lights, (std::set<std::uint32_t>{1, 2}));
  ASSERT_TRUE(c.run(cc::command::LedElapsed{77, 8}, page));  // an unknown token still clears the light
  EXPECT_EQ(page.log.back(), "RemoveTick(8)");
  ASSERT_TRUE(c.run(cc::command::LedElapsed{1, 8}, page));
  EXPECT_EQ(c.state().use()->lights, std::set<std::uint32_t>{2});
  c.state().use()->tokens = std::numeric_limits<std::uint32_t>::max();
  // With the counter at its maximum no fresh token is left, so the tick fails, and it must leave
  // the set of lights as it was.
  EXPECT_EQ(c.run(cc::command::Tick{4}, page).error(), cc::RunError{cc::Error::TimerExhausted});
  EXPECT_EQ(c.state().use()->lights, std::set<std::uint32_t>{2});
}

TEST(ClickController, RoundsHalvesUp) {
  // This is 2^52, from which point doubles have no fractional part and must come back unchanged.
  const double big = 4503599627370496.0;
  // 0.49999999999999994 rules out a plain floor(x + 0.5): that sum rounds to 1.0 in double
  // arithmetic and would give 1 instead of 0.
  const std::pair<double, double> cases[] = {{2.5, 3},  {-2.5, -2},      {0.49999999999999994, 0}, {-0.4, -0.0},
                                             {119.5, 120}, {big + 0.0, big}, {-3.7, -4}};
  for (auto [x, want] : cases) {
    EXPECT_EQ(cc::round_half_up(x), want) << x;
    // Compared separately because -0.0 == 0.0 holds, so the check above cannot tell the two apart.
    EXPECT_EQ(std::signbit(cc::round_half_up(x)), std::signbit(want)) << x;
  }
  EXPECT_TRUE(std::isnan(cc::round_half_up(std::nan(""))));
}

TEST(ClickController, TheMetronomeTimerRearmsEvery25Milliseconds) {
  cc::Controller c;
  NativeClickHost h;
  h.grid_meter = 4;
  h.enabled = true;
  ASSERT_TRUE(c.run(cc::command::Started{}, h));
  ASSERT_TRUE(h.metronome_timer);
  EXPECT_EQ(h.timers.entries().at(*h.metronome_timer).interval, 0.025);
  const std::size_t first = h.clicks.size();
  h.frames = 48000;  // one second on
  h.clock_ms = 1000;
  // The grid puts the first beat at 0.5 s, beyond the initial look-ahead. At 1 s the look-ahead
  // reaches 1.1 s, so the beats at 0.5 and 1.0 are scheduled now.
  ASSERT_TRUE(h.pump());
  EXPECT_GT(h.clicks.size(), first);
  EXPECT_EQ(h.timers.entries().at(*h.metronome_timer).due, 1.025);
  ASSERT_TRUE(c.run(cc::command::Stop{}, h));
  EXPECT_TRUE(h.timers.empty());
}

}  // namespace
