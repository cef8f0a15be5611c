/*
 * Measures the cost of rendering bowed and partials voices at 48 kHz. Two of the benchmarks take
 * one sample per iteration from a single voice and restart its note every 4800 samples with the
 * clock paused. The third renders 96 voices a block at a time through two sampling methods and
 * does its own timing. A voice is started before it is sampled, and its sample times rise one
 * frame at a time from the note's start.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/voices/src/bowed/bowed.h"
#include "dsp/voices/src/partials/partials.h"

namespace {

constexpr double rate = 48000.0;
constexpr std::size_t chunk = 4800;  // samples rendered per note before it restarts

vorn_dsp::bowed::Profile bowed_profile(std::uint64_t players) {
  vorn_dsp::bowed::Profile p;
  p.players = players;
  p.position = 0.12f;
  p.speed = 0.3f;
  p.attack = 0.04f;
  p.depth = 10.0f;
  p.detune = 6.0f;
  p.stagger = 0.01f;
  p.noise = 0.2f;
  p.brightness = 10.0f;
  p.loss = 0.03f;
  return p;
}

// ns per output sample of one section; state.range(0) players, range(1) Hz.
void bowed_section(benchmark::State& state) {
  vorn_dsp::bowed::Section s(vorn_base::ProcessSpec{rate});
  const auto profile = bowed_profile(static_cast<std::uint64_t>(state.range(0)));
  const double hz = static_cast<double>(state.range(1));
  s.start(profile, hz, 0.0);
  std::size_t i = 0;
  for (auto _ : state) {
    // After 4800 samples, 0.1 s, the note starts again at time 0 and i returns to 0 with it, so
    // the times passed to sample match the new start.
    if (i == chunk) {
      state.PauseTiming();
      s.start(profile, hz, 0.0);
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(s.sample(static_cast<double>(i++) / rate));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["render_cost"] = s.render_cost();
}
BENCHMARK(bowed_section)
    ->Name("bowed/sample/48k")
    ->ArgNames({"players", "hz"})
    ->Args({1, 98})
    ->Args({1, 1760})
    ->Args({4, 98})
    ->Args({4, 1760});

// 96 held sections of the engine benchmark's bowed voices (keys 40-75, two
// players), each over a 256-frame block in turn as the engine renders
// them: Section::sample and its tap-by-tap reference in alternate blocks,
// each on its own 96 sections, so their ratio comes from one run.
void bowed_96_sections(benchmark::State& state) {
  constexpr std::size_t voices = 96;
  constexpr std::size_t block = 256;
  auto profile = bowed_profile(2);
  profile.delay = 0.2f;
  profile.level = 0.6f;
  std::vector<std::unique_ptr<vorn_dsp::bowed::Section>> vectors, tap_by_tap;
  for (std::size_t i = 0; i < voices; ++i) {
    // 7 and 36 share no factor, so 36 voices in a row cover keys 40 to 75 once each: voice 0 gets
    // 40, voice 5 gets 75, voice 6 gets 46.
    const double key = static_cast<double>(40 + (i * 7) % 36);
    const double hz = 440.0 * std::exp2((key - 69.0) / 12.0);
    for (auto* set : {&vectors, &tap_by_tap}) {
      set->push_back(std::make_unique<vorn_dsp::bowed::Section>(vorn_base::ProcessSpec{rate}));
      set->back()->start(profile, hz, 0.0);
    }
  }
  std::uint64_t frame = 0;
  float sink = 0.0f;
  // Reads frame without advancing it, so run(true) and run(false) render the same 256 frames; the
  // caller steps frame once both are done.
  auto run = [&](bool fast) {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t v = 0; v < voices; ++v) {
      auto& s = fast ? *vectors[v] : *tap_by_tap[v];
      for (std::size_t f = 0; f < block; ++f) {
        const double t = static_cast<double>(frame + f) / rate;
        // The sum reaches DoNotOptimize after the loop, which keeps the compiler from dropping the
        // samples.
        sink += (fast ? s.sample(t) : s.sample_tap_by_tap(t))[0];
      }
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  // Past the attack and the vibrato's onset, as a held voice is.
  for (; frame < 24064; frame += block) {
    // 94 blocks reach frame 24064, just over 0.5 s; both sets run so that each has the same
    // history when timing starts.
    run(true);
    run(false);
  }
  double vector_time = 0.0;
  double reference = 0.0;
  for (auto _ : state) {
    const double a = run(true);
    reference += run(false);
    vector_time += a;
    frame += block;
    // The reported time is the vector run's alone; the reference shows only in the counters.
    state.SetIterationTime(a);
  }
  benchmark::DoNotOptimize(sink);
  // 200 iterations of 256 frames are about 1.07 s of audio, so a vector_time of 0.1 s gives a
  // factor of about 10.7 for all 96 voices together.
  const double audio = static_cast<double>(state.iterations() * block) / rate;
  state.counters["realtime_factor"] = audio / vector_time;
  state.counters["tap_by_tap_realtime_factor"] = audio / reference;
  state.counters["tap_by_tap_over_vectors"] = reference / vector_time;
}
BENCHMARK(bowed_96_sections)
    ->Name("bowed/96_sections/256_frame_block/48k")
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// ns per output sample of a 4 players × 128 partials bank.
void partials_bank(benchmark::State& state) {
  vorn_dsp::partials::Bank b(vorn_base::ProcessSpec{rate});
  vorn_dsp::partials::Profile p;
  p.partials = 128;
  p.players = 4;
  p.excitation = vorn_dsp::partials::Excitation::bow(0.05f);
  p.position = 0.11f;
  p.detune = 5.0f;
  p.vibrato_rate = 5.0f;
  p.vibrato_depth = 8.0f;
  p.noise_level = 0.01f;
  p.noise_hz = 2500.0f;
  b.start(p, 55.0, 0.0);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == chunk) {
      state.PauseTiming();
      b.start(p, 55.0, 0.0);
      i = 0;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(b.sample(static_cast<double>(i++) / rate));
  }
  // An item is one output sample, so items per second divided by 48000 is the bank's speed
  // relative to real time.
  state.SetItemsProcessed(state.iterations());
  state.counters["render_cost"] = b.render_cost();
  state.counters["played"] = static_cast<double>(b.played());
}
BENCHMARK(partials_bank)->Name("partials/sample/4x128/48k");

}  // namespace
