// Chord buttons, instrument selection and the demo score against the 2 ms
// control tick: an arpeggio's tick at "1/32", 300 BPM over two octaves (bound
// 1 µs; it allocates nothing, which the performer's tests check); a sampled
// `Select` through a host answering as the native one does (bound 20 µs, 1 %
// of the tick); a demo `Tick` that hands out 64 events (bound 10 µs).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/src/chords/performer.h"
#include "core/src/demo/sequencer.h"
#include "core/src/instrument_catalog/instrument_catalog.h"
#include "core/src/instrument_selection/selection.h"

namespace {

namespace ch = vorn_core::chords;
namespace sel = vorn_core::instrument_selection;
namespace demo = vorn_core::demo;

// The clock is simulated: it moves 2 ms per iteration however long the tick takes. At 300 BPM a
// beat lasts 0.2 s and a 1/32 note 25 ms, so a new step falls due about once in 12.5 ticks, and
// the time and `events_per_tick` average busy ticks with idle ones.
void chords_arp_tick(benchmark::State& state) {
  ch::Settings s;
  s.key_mode = true;
  s.performance = ch::Performance::Arp;
  s.rate = ch::Rate::ThirtySecond;
  s.range = 2;
  ch::Performer p;
  ch::ChordClock clock;
  clock.now = 1.0;
  clock.lead = 0.012;
  clock.tempo = 300.0;
  ch::Outs out;
  // Reserved once, because `clear` keeps the capacity: the timed loop doesn't grow the vector
  // while a tick yields at most 256 events.
  out.reserve(256);
  p.configure(s, clock, out);
  // The key is never released, so the arpeggio has a held chord throughout. The events of this
  // press are cleared before the first tick and don't count.
  p.press(60, clock, 0.8, out);
  std::size_t events = 0;
  for (auto _ : state) {
    clock.now += 0.002;
    out.clear();
    p.tick(clock, out);
    events += out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["events_per_tick"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  state.counters["bound_us"] = 1;
}
BENCHMARK(chords_arp_tick)->Name("live/chords/arp_tick_1_32_300bpm_range2")->Unit(benchmark::kMicrosecond);

// Each id listed must be one that `by_id` finds, as its result is dereferenced directly.
sel::Catalog native_catalog() {
  sel::Catalog c;
  for (const char* id : {"glass", "wurlitzer", "vibraphone", "waves", "ice", "rhodes", "organ", "piano", "lofi"})
    c.policies.push_back(vorn_core::instrument_catalog::by_id(id)->selection_policy());
  c.fallback = "glass";
  return c;
}

// The native host's answers with fixed load answers; the chosen instrument
// stays "glass", so every `Select` of the piano hands over and loads.
sel::Reply native_answer(const sel::Selection& selection, const sel::Effect& e) {
  using namespace sel;
  // The selection answers what it can from its own catalogue; just the effects it leaves open
  // reach the fixed answers below.
  if (auto r = selection.catalog_reply(e)) return *r;
  if (std::holds_alternative<AskLooper>(e)) return reply::Bool{true};
  if (std::holds_alternative<AskArmedTrack>(e)) return reply::Value{FieldValue(0.0)};
  if (std::holds_alternative<AskTrackInstrument>(e)) return reply::Nothing{};
  if (std::holds_alternative<AskCurrent>(e) || std::holds_alternative<AskActive>(e)) return reply::Text{"glass"};
  if (std::holds_alternative<AskSound>(e) || std::holds_alternative<AskIncomingSound>(e))
    return reply::Value{FieldValue(0.5)};
  if (std::holds_alternative<AskStoredSound>(e)) return reply::Bool{true};
  if (std::holds_alternative<AskLoadRange>(e)) return reply::Range{FieldValue(0.0), FieldValue(127.0)};
  if (std::holds_alternative<AskLoadBase>(e)) return reply::Value{FieldValue(0.0)};
  if (std::holds_alternative<StartLoading>(e) || std::holds_alternative<LoadRange>(e)) return reply::Bool{true};
  // An effect not named above gets `Unit`, so a new one that expects a value needs its own line
  // before this.
  return reply::Unit{};
}

void selection_sampled_select(benchmark::State& state) {
  sel::Selection selection(6, native_catalog());
  std::size_t effects = 0;
  for (auto _ : state) {
    sel::Operation op = selection.start(sel::Select{"piano"});
    // The first advance has no effect to answer; each later one carries the reply to the effect
    // just returned.
    sel::Step step = op.advance(std::nullopt);
    while (step.kind == sel::Step::Kind::Effect) {
      ++effects;
      step = op.advance(native_answer(selection, *step.effect));
    }
    benchmark::DoNotOptimize(step);
  }
  state.counters["effects"] = static_cast<double>(effects) / static_cast<double>(state.iterations());
  state.counters["bound_us"] = 20;
}
BENCHMARK(selection_sampled_select)->Name("live/instrument_selection/sampled_select")->Unit(benchmark::kMicrosecond);

// 64 events in every 0.1 s window at 120 BPM: notes on and off by turns.
std::shared_ptr<const demo::Score> dense_score() {
  auto s = std::make_shared<demo::Score>();
  s->tempo = 120.0;
  const int count = 64 * 4096;
  // Positions are in beats: 64 events span 0.2 beats, which is 0.1 s at 120 BPM. `i / 2` gives a
  // note's on and off the same pitch: events 0 and 1 are 36 on and off, 2 and 3 are 37, and event
  // 96 is back at 36.
  s->events.reserve(count);
  for (int i = 0; i < count; ++i)
    s->events.push_back({i * (0.2 / 64.0), 36.0 + (i / 2) % 48, 0.8, i % 2 == 0});
  return s;
}

// Runs one command to `Done`, answering each effect at once. Time stands still unless the
// benchmark moves `now`.
struct DemoHost {
  demo::Sequencer sequencer;
  double now = 0.0;
  std::size_t notes = 0;
  void run(demo::Command command) {
    demo::Operation op = demo::Sequencer::begin(std::move(command));
    demo::Answer answer;
    for (;;) {
      demo::Effect e = sequencer.advance(op, answer);
      if (std::holds_alternative<demo::Done>(e)) return;
      // Reset first, so that a clock or timer answer isn't handed on to the next effect.
      answer = std::monostate{};
      if (std::holds_alternative<demo::Clock>(e)) answer = demo::Now{now};
      if (std::holds_alternative<demo::Timer>(e)) answer = demo::TimerId{1};
      // Ons and offs both count, whichever command raised them.
      if (std::holds_alternative<demo::NoteOn>(e) || std::holds_alternative<demo::NoteOff>(e)) ++notes;
    }
  }
};

void demo_tick_64(benchmark::State& state) {
  const auto score = dense_score();
  DemoHost host;
  host.run(demo::Play{score});
  for (auto _ : state) {
    // Restarts the score while two ticks' worth of events (2 * 64) remain, so that no timed tick
    // runs short.
    if (host.sequencer.next_event() + 128 >= score->events.size()) {
      state.PauseTiming();
      host.run(demo::Stop{false});
      // Set back before `Play`, so that a clock request during the restart reads 0.
      host.now = 0.0;
      host.run(demo::Play{score});
      state.ResumeTiming();
    }
    host.now += 0.1;
    host.run(demo::Tick{});
  }
  state.counters["notes_per_tick"] = static_cast<double>(host.notes) / static_cast<double>(state.iterations());
  state.counters["bound_us"] = 10;
}
BENCHMARK(demo_tick_64)->Name("live/demo/tick_64_events")->Unit(benchmark::kMicrosecond);

}  // namespace
