// The drum machine's hot paths. Bounds: the hits of 0.4 beat of a dense
// machine within 20 µs (1 % of the 2 ms control tick); the MIDI export's whole
// 1024-bar song within 100 ms; one edit on a 128-pattern machine within twice
// a deep copy plus an equality, measured beside it in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/src/drum_machine/edit.h"
#include "core/src/drum_machine/model.h"

namespace {

namespace dm = vorn_core::drum_machine;

// Fills every lane with a step at each of the 64 positions, so a query meets ratchets, flams,
// locks, swing and nudges together. The `slot` passed in is the only difference between two
// results, which lets callers store many equally heavy patterns side by side.
dm::Pattern dense_pattern(std::uint16_t slot) {
  dm::Pattern p = dm::Pattern::make(slot);
  p.length = 64;
  p.swing = 58.0;
  for (std::uint8_t a = 0; a < 64; a += 4) p.accents.push_back(a);
  for (std::size_t l = 0; l < dm::lane_count; ++l) {
    // Lanes 1, 4, 7 and so on run at rate 2 while the others keep their default, so one window has
    // to serve lanes of different rates.
    if (l % 3 == 1) p.lanes[l].rate = 2.0;
    for (std::uint8_t at = 0; at < 64; ++at) {
      dm::Step s;
      s.at = at;
      s.velocity = 0.5 + 0.005 * at;
      s.ratchet = 8;
      s.flam = at % 2 == 0;
      s.probability = at % 5 == 0 ? 70 : 100;
      // Cycles through -30, -20, up to 30 as `at` goes from 0 to 6, then starts again: steps land
      // early, on time and late.
      s.nudge = static_cast<std::int16_t>(at % 7 * 10 - 30);
      s.locks.tune = 0.5 * static_cast<double>(l);
      s.locks.decay = 0.3;
      s.locks.pan = -0.5;
      p.lanes[l].put(s);
    }
  }
  return p;
}

void drum_hits_dense(benchmark::State& state) {
  dm::DrumMachine m;
  m.store(dense_pattern(0));
  const dm::Playback pb;
  double from = 0.0;
  std::size_t hits = 0;
  for (auto _ : state) {
    auto h = m.hits_between(pb, from, from + 0.4);
    hits += h.size();
    benchmark::DoNotOptimize(h);
    from += 0.4;
    // Windows follow on from each other and restart at 0 once past beat 64, so the timing averages
    // over many positions instead of one repeated window.
    if (from > 64.0) from = 0.0;
  }
  state.counters["hits"] = benchmark::Counter(static_cast<double>(hits), benchmark::Counter::kAvgIterations);
  // Bounds are only reported beside the figures; exceeding one does not fail the run.
  state.counters["bound_us"] = 20;
}
BENCHMARK(drum_hits_dense)->Name("drum/hits_between/dense_0.4_beat")->Unit(benchmark::kMicrosecond);

void drum_midi_export(benchmark::State& state) {
  dm::DrumMachine m;
  m.mode = dm::Mode::Song;
  for (std::uint16_t s = 0; s < 8; ++s) {
    dm::Pattern p = dense_pattern(s);
    p.length = 16;
    for (auto& lane : p.lanes) {
      // Thins each slot differently: slot 0 keeps every second position, slot 7 every ninth.
      std::erase_if(lane.steps, [&](const dm::Step& st) { return st.at % (s + 2) != 0; });
      for (auto& st : lane.steps) st.ratchet = 2;
    }
    m.store(p);
  }
  // Each slot holds for three bars: bars 0 to 2 play slot 0, bars 3 to 5 slot 1, and bar 24
  // returns to slot 0.
  for (std::size_t bar = 0; bar < 1024; ++bar) m.chain.push_back(static_cast<std::uint16_t>(bar / 3 % 8));
  dm::Playback pb;
  // 4096 beats are the 1024 bars at four beats each.
  pb.cycle = dm::Playback::Cycle{0.0, 4096.0};
  const double end = m.length_beats(4.0);
  for (auto _ : state) {
    auto h = m.hits_between(pb, -1.5, end + 1.5);
    benchmark::DoNotOptimize(h);
    state.counters["hits"] = static_cast<double>(h.size());
  }
  state.counters["bound_ms"] = 100;
}
BENCHMARK(drum_midi_export)->Name("drum/hits_between/midi_export_1024_bars")->Unit(benchmark::kMillisecond);

dm::DrumMachine full_machine() {
  dm::DrumMachine m;
  for (std::uint16_t s = 0; s < 128; ++s) m.store(dense_pattern(s));
  return m;
}

void drum_copy_and_compare(benchmark::State& state) {
  const dm::DrumMachine m = full_machine();
  for (auto _ : state) {
    dm::DrumMachine copy = m;
    // The copy equals its source, so the comparison cannot stop early at a difference.
    benchmark::DoNotOptimize(copy == m);
  }
}
BENCHMARK(drum_copy_and_compare)->Name("drum/copy_and_equality/128_patterns")->Unit(benchmark::kMicrosecond);

void drum_apply(benchmark::State& state) {
  dm::DrumMachine m = full_machine();
  // Names the last slot `full_machine` stores and the last position `dense_pattern` fills.
  const dm::DrumEdit toggle{dm::DrumEdit::Toggle{127, 11, 63}};
  // The peer, timed in the same run: one deep copy and one equality.
  const auto peer_start = std::chrono::steady_clock::now();
  constexpr int peer_rounds = 50;
  for (int i = 0; i < peer_rounds; ++i) {
    dm::DrumMachine copy = m;
    benchmark::DoNotOptimize(copy == m);
  }
  const double peer_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - peer_start).count() / peer_rounds;
  const auto start = std::chrono::steady_clock::now();
  std::int64_t rounds = 0;
  for (auto _ : state) {
    // Works on the same machine every round, so each toggle starts from what the previous one
    // left.
    benchmark::DoNotOptimize(m.apply(toggle));
    ++rounds;
  }
  const double apply_us =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(rounds);
  state.counters["copy_and_equality_us"] = peer_us;
  state.counters["ratio"] = apply_us / peer_us;
  state.counters["bound_ratio"] = 2;
}
BENCHMARK(drum_apply)->Name("drum/apply/toggle_128_patterns")->Unit(benchmark::kMicrosecond);

}  // namespace
