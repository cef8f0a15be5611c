// The cycle snapped to bars, the punch range, the cycle repair after the
// loop shrank, locate and the loop switch.
#include <gtest/gtest.h>

#include <cmath>

#include "core/tests/looper/host.h"

namespace {

using namespace looper_test;
using C = lp::Command;
using Tag = lp::Transport::Tag;

// The command must have succeeded and answered with a Flag; std::get throws for another kind of
// response.
bool flag(const lp::Result<lp::Response>& r) { return std::get<lp::Response::Flag>(r->kind).value; }

TEST(LooperCycle, SetCycleSnapsToBarsWithinTheLimit) {
  struct Case {
    double meter, start, end;
    std::optional<lf::Span> cycle;
  };
  // Each edge goes to the nearest bar line: with a meter of 4, 3.9 becomes 4 and 6.2 becomes 8.
  // The end is held to the last whole bar within 4096 beats, which for a meter of 3 is 1365 bars,
  // or 4095.
  const Case cases[] = {
      {4, 3.9, 6.2, lf::Span{4, 8}},
      {4, 4090, 5000, lf::Span{4092, 4096}},
      {4, 4095, 5000, std::nullopt},  // snaps to 4096, the limit itself
      {3, 4093, 5000, lf::Span{4092, 4095}},
      {4, 5, 5.5, lf::Span{4, 8}},  // at least one bar
  };
  for (const Case& c : cases) {
    Host host;
    host.meter = c.meter;
    const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
    EXPECT_EQ(flag(host.run(looper, C::SetCycle{c.start, c.end})), c.cycle.has_value()) << c.start;
    EXPECT_EQ(looper.state().use()->cycle, c.cycle) << c.start;
  }
}

TEST(LooperCycle, ACycleBeyondTheEndLengthensTheLoop) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  ASSERT_TRUE(flag(host.run(looper, C::SetCycle{0.0, 100.0})));
  const auto s = looper.state().use();
  EXPECT_EQ(s->length, 100);
  // Growing the loop for a cycle also fixes its end, so the new length stands although the one
  // note ends long before it.
  EXPECT_TRUE(s->end_set);
  EXPECT_EQ(host.logged<lp::Effect::Changed>().size(), 1u);
}

TEST(LooperCycle, SetCycleRefusals) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  // A start without an end and a NaN edge are refused. The empty command asks to clear the cycle
  // and answers false when there is none to clear.
  EXPECT_FALSE(flag(host.run(looper, C::SetCycle{4.0, std::nullopt})));
  EXPECT_FALSE(flag(host.run(looper, C::SetCycle{std::nan(""), 8.0})));
  EXPECT_FALSE(flag(host.run(looper, C::SetCycle{})));  // no cycle already
  // With a recording under way even a well-formed cycle is refused.
  ASSERT_TRUE(host.run(looper, C::Record{}));
  EXPECT_FALSE(flag(host.run(looper, C::SetCycle{4.0, 8.0})));
}

TEST(LooperCycle, SetPunchStoresAValidRangeAsGiven) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  // The range is too short at 0.01 beats, while 1/64 of a beat (0.015625) is accepted below. A
  // punch is not snapped to bars, and it has to lie between 0 and 4096.
  EXPECT_FALSE(flag(host.run(looper, C::SetPunch{lf::Span{1, 1.01}})));
  EXPECT_FALSE(flag(host.run(looper, C::SetPunch{lf::Span{-1, 2}})));
  EXPECT_FALSE(flag(host.run(looper, C::SetPunch{lf::Span{1, 4097}})));
  EXPECT_TRUE(flag(host.run(looper, C::SetPunch{lf::Span{1, 1.015625}})));
  EXPECT_EQ(looper.state().use()->punch, (lf::Span{1, 1.015625}));
  EXPECT_TRUE(flag(host.run(looper, C::SetPunch{})));
  EXPECT_FALSE(looper.state().use()->punch);
  EXPECT_TRUE(host.log.empty());
}

// fix_cycle belongs to the Worker, so the test reaches it through a step of its own instead of a
// command.
lp::Task<lp::Result<lp::Response>> fix_cycle(lp::Worker w) {
  VORN_CO_CHECK(co_await w.fix_cycle());
  co_return lp::Response::Done{};
}

TEST(LooperCycle, FixCyclePullsTheCycleIntoAShorterLoop) {
  struct Case {
    lf::Span before;
    double length;
    std::optional<lf::Span> after;
  };
  // The cycle keeps its four beats while they fit: 12 to 16 in a loop of 10 becomes 6 to 10. In a
  // loop of 2 it shrinks to the whole loop, and a loop of length 0 drops it.
  for (const Case& c : {Case{{12, 16}, 10, lf::Span{6, 10}}, Case{{12, 16}, 2, lf::Span{0, 2}}, Case{{0, 4}, 0, std::nullopt}}) {
    Host host;
    const lp::Looper looper = make_looper();
    looper.state().use()->cycle = c.before;
    looper.state().use()->length = c.length;
    ASSERT_TRUE(host.run(looper.begin_step(fix_cycle)));
    EXPECT_EQ(looper.state().use()->cycle, c.after) << c.length;
  }
}

TEST(LooperCycle, LocateMapsTheBeatIntoTheWindow) {
  // A beat past the end goes to the start instead of wrapping: 20 in a loop of 16 gives 0, not 4,
  // with looping on or off.
  for (const auto& [looping, beat, to] : {std::tuple{true, 20.0, 0.0}, std::tuple{true, 5.0, 5.0},
                                         std::tuple{false, 20.0, 0.0}, std::tuple{false, 15.0, 15.0}}) {
    lp::Settings settings;
    settings.looping = looping;
    Host host;
    const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}), settings);
    ASSERT_TRUE(host.run(looper, C::Locate{beat}));
    EXPECT_EQ(looper.state().use()->position, to) << beat;
    EXPECT_EQ(host.published.size(), 1u);
  }
}

TEST(LooperCycle, AJumpDuringACountInStartsThePass) {
  Host host;
  const lp::Looper looper = loaded(host, loop_of(16, {note(1, 0)}));
  host.count_in = 1;
  ASSERT_TRUE(host.run(looper, C::Record{}));
  EXPECT_EQ(host.published.back().phase, lp::Phase::CountIn);
  looper.state().use()->inputs.set(60, lp::Input{-1, 0.5});
  // Switching the loop makes the playhead jump, which ends the count-in at once and leaves the
  // pass running.
  ASSERT_TRUE(host.run(looper, C::SetLoop{false}));
  const auto s = looper.state().use();
  EXPECT_EQ(s->transport.pass->start.kind, lp::PassStart::Kind::Running);
  EXPECT_EQ(host.published.back().phase, lp::Phase::Overdubbing);
  // The held key moves as far as the playhead did, from -4.024 to the new position, so its
  // distance from the playhead stays the same.
  EXPECT_EQ(s->inputs.find(60)->start, -1 + s->position + 4.024);  // moved with the playhead
}

}  // namespace
