#include <benchmark/benchmark.h>

#include <cstdint>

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
  state.SetItemsProcessed(state.iterations());
  state.counters["render_cost"] = b.render_cost();
  state.counters["played"] = static_cast<double>(b.played());
}
BENCHMARK(partials_bank)->Name("partials/sample/4x128/48k");

}  // namespace
