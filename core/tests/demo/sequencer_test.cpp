/*
 * Steps the demo sequencer through its commands and compares the effects it asks for. The
 * sequencer hands out one effect at a time and takes the answer on the next call; Host plays the
 * clock and the timer service, runs each command until Done and returns the effects before it.
 * Time moves only when a test changes `now`, and the sequencer's state carries over between
 * commands on the same Host.
 */
#include "core/src/demo/sequencer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace vorn_core::demo;
using Effects = std::vector<Effect>;

struct Host {
  Sequencer sequencer;
  double now = 10.0;

  Effects run(Command command) {
    Operation op = Sequencer::begin(std::move(command));
    Effects out;
    Answer answer;
    for (;;) {
      Effect e = sequencer.advance(op, answer);
      if (std::holds_alternative<Done>(e)) return out;
      // Cleared on each round so that an earlier clock reading or timer id is not handed to an
      // effect that expects no answer.
      answer = std::monostate{};
      if (std::holds_alternative<Clock>(e)) answer = Now{now};
      if (std::holds_alternative<Timer>(e)) answer = TimerId{7};
      out.push_back(e);
    }
  }
  Effects tick_at(double t) {
    now = t;
    return run(Tick{});
  }
};

std::shared_ptr<const Score> score(std::vector<ScoreEvent> events, double tempo = 120.0,
                                   std::optional<double> bar = std::nullopt) {
  auto s = std::make_shared<Score>();
  s->events = std::move(events);
  s->tempo = tempo;
  s->beats_per_bar = bar;
  return s;
}

template <class E>
std::vector<E> only(const Effects& effects) {
  std::vector<E> out;
  for (const auto& e : effects)
    if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
  return out;
}

TEST(DemoSequencer, PlaysAScoreAndReportsEachSecond) {
  Host host;
  // The last event is at beat 8, which at 120 makes the score 4 s long.
  auto s = score({{0, 60, 0.8, true}, {8, 60, 0, false}}, 120.0, 4.0);
  EXPECT_EQ(host.run(Play{s}), (Effects{Clock{}, Clock{}, Report{0, 4, State::Playing}, Timer{25}}));
  auto grid = host.sequencer.beat_grid();
  ASSERT_TRUE(grid);
  // Beat 0 falls 0.05 s after the clock reading of 10.0, and the note times below build on that.
  EXPECT_EQ(*grid, std::make_tuple(10.05, 120.0, 4.0));

  EXPECT_EQ(host.tick_at(10.0), (Effects{Clock{}, NoteOn{10.05, 60, 0.8}, Report{0, 4, State::Playing}}));
  Effects rest;
  // 200 ticks of 25 ms cover 5 s, more than the score needs, and stop the loop if the sequencer
  // never finishes.
  for (int k = 1; k <= 200 && host.sequencer.state() == State::Playing; ++k) {
    for (auto& e : host.tick_at(10.0 + 0.025 * k)) rest.push_back(e);
  }
  std::vector<double> seconds;
  for (const auto& r : only<Report>(rest)) seconds.push_back(std::floor(r.position));
  EXPECT_EQ(seconds, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(only<Report>(rest).back().state, State::Finished);
  EXPECT_EQ(only<NoteOff>(rest), (std::vector<NoteOff>{{10.05 + 4.0, 60}}));
  EXPECT_FALSE(host.sequencer.beat_grid());
  EXPECT_EQ(host.sequencer.sounding(), 0u);
}

TEST(DemoSequencer, AStallStopsAndEndsEveryPitch) {
  Host host;
  host.run(Play{score({{0, 60, 0.8, true}, {0, 64, 0.8, true}, {8, 60, 0, false}})});
  host.tick_at(10.0);
  // The 0.6 s since the previous tick count as a stall. The offs carry no time, so they take
  // effect at once, after the scheduled events have been cancelled.
  EXPECT_EQ(host.tick_at(10.6), (Effects{Clock{}, CancelTimer{7}, Clock{}, CancelFrom{10.6}, NoteOff{std::nullopt, 60},
                                         NoteOff{std::nullopt, 64}, Report{0, 4, State::Idle}}));
  EXPECT_EQ(host.sequencer.state(), State::Idle);
}

TEST(DemoSequencer, StopCancelsAndRewindsToTheFirstCancelledEvent) {
  Host host;
  host.run(Play{score({{0, 60, 0.8, true}, {0.1, 62, 0.8, true}, {0.12, 60, 0.5, true}, {8, 60, 0, false}})});
  host.tick_at(10.0);
  // Beat 0.12 restarts 60: an off, then an on, at the same time.
  const double restart = 10.05 + 0.12 * 0.5;
  // Beat 0.1 is at 10.10 and beat 0.12 at 10.11. The tick at 10.0 did not reach them yet; this one
  // does.
  EXPECT_EQ(host.tick_at(10.025),
            (Effects{Clock{}, NoteOn{10.05 + 0.1 * 0.5, 62, 0.8}, NoteOff{restart, 60}, NoteOn{restart, 60, 0.5}}));
  // After the first note at 10.05 but before the events at 10.10 and 10.11. Those two are
  // cancelled, so the position returns to index 1, and 62 needs no off because it never sounded.
  host.now = 10.07;
  EXPECT_EQ(host.run(Stop{false}),
            (Effects{CancelTimer{7}, Clock{}, CancelFrom{10.07}, NoteOff{std::nullopt, 60}, Report{0, 4, State::Idle}}));
  EXPECT_EQ(host.sequencer.next_event(), 1u);
  EXPECT_EQ(host.sequencer.sounding(), 0u);
}

TEST(DemoSequencer, OffForASilentPitchSchedulesNothing) {
  Host host;
  host.run(Play{score({{0, 61, 0.5, false}, {0, 60, 0.5, true}, {8, 60, 0, false}})});
  // The off for 60 at beat 8 is 4 s away, outside this tick's reach, so any off found here would
  // belong to 61.
  EXPECT_EQ(only<NoteOff>(host.tick_at(10.0)).size(), 0u);
}

TEST(DemoSequencer, ScoresThatCannotPlay) {
  {
    Host host;
    EXPECT_EQ(host.run(Play{score({})}), (Effects{Clock{}, Clock{}, Fail{Error::EmptyScore}}));
  }
  // NaN is included because it fails every ordered comparison, so a check such as `tempo <= 0`
  // would let it pass. A bad tempo is refused before the clock is read.
  for (const double tempo : {0.0, -1.0, std::nan("")}) {
    Host host;
    EXPECT_EQ(host.run(Play{score({{0, 60, 0.8, true}}, tempo)}), (Effects{Fail{Error::InvalidTempo}})) << tempo;
    EXPECT_EQ(host.sequencer.state(), State::Idle);
    EXPECT_STREQ(name(Error::InvalidTempo), "InvalidTempo");
  }
  Host host;
  // No score was ever given to this host, so a lone tick reports the same error as an empty one.
  EXPECT_EQ(host.tick_at(0.1), (Effects{Clock{}, Fail{Error::EmptyScore}}));
}

TEST(DemoSequencer, LoadAndHalt) {
  Host host;
  // Stepped by hand because Host::run keeps its operation to itself, and loaded() is read from the
  // operation.
  Operation op = Sequencer::begin(Load{});
  EXPECT_EQ(host.sequencer.advance(op, {}), Effect(Report{0, 0, State::Loading}));
  EXPECT_EQ(op.loaded(), 1u);
  EXPECT_FALSE(host.sequencer.beat_grid());
  host.run(Play{score({{0, 60, 0.8, true}, {8, 60, 0, false}}, 120.0, 4.0)});
  // Unlike Stop, Halt only cancels the timer here: no clock reading, no cancelled events and no
  // report.
  EXPECT_EQ(host.run(Halt{}), (Effects{CancelTimer{7}}));
  EXPECT_EQ(host.sequencer.state(), State::Idle);
}

}  // namespace
