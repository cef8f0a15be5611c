// The looper on the audio host, with the real renderer prepared at 48 kHz:
// - host/loop/tick_65536: one looper Tick of a playing 65,536-note loop with
//   a twelve-lane pattern, the renders between ticks paused (bound 25 % of
//   the 2 ms tick; "tick_share_%" and "bound_ratio");
// - host/loop/light_refresh: a refresh without a change notice of that loop
//   beside one of a loop of one note (bound 1.2 ×, "ratio");
// - host/loop/snapshot_copy: a copy of that loop's snapshot beside one of the
//   small loop's (bound 1.1 ×, "ratio").
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <utility>

#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace dm = vorn_core::drum_machine;
using vorn_native_audio::control::loop_host::LoopSnapshot;

constexpr double tick_seconds = 0.002;

// `notes` sixty-fourths of a 128th each, in a loop as long as they need
// (at least a bar, at most the 4,096 beats a loop may last).
lf::LoopData loop_of(std::size_t notes) {
  lf::LoopData loop;
  loop.version = 4;
  loop.length = std::max(4.0, static_cast<double>(notes) / 16.0);
  lf::Layer layer;
  for (std::size_t i = 0; i < notes; ++i)
    layer.notes.push_back(lf::LoopNote{static_cast<double>(i + 1), static_cast<double>(i) / 16.0, 1.0 / 32.0,
                                       static_cast<double>(48 + i % 24), 0.5, std::nullopt});
  loop.layers.push_back(std::move(layer));
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::nullopt);
  loop.kinds.assign(6, lf::TrackKind::Midi);
  dm::DrumMachine machine;
  auto pattern = dm::Pattern::make(0);
  pattern.length = 16;
  for (std::uint8_t lane = 0; lane < 12; ++lane) {
    dm::Step step;
    step.at = lane;
    pattern.lanes[lane].steps.push_back(step);
  }
  machine.store(pattern);
  loop.drums = std::move(machine);
  return loop;
}

vorn_test::host::Rig loaded(std::size_t notes) {
  auto made = vorn_test::host::make();
  if (!made) std::abort();
  auto ran = made->host->loop_command(lp::Command::Load{lp::Document(loop_of(notes)), {}});
  if (!ran || !made->host->loop()->snapshot || made->host->loop()->snapshot->notes->size() != notes) std::abort();
  (void)made->play(0.02);
  return std::move(*made);
}

void tick_big(benchmark::State& state) {
  auto rig = loaded(65536);
  rig.host->loop()->tempo = 120;
  if (!rig.host->loop_command(lp::Command::Play{})) std::abort();
  double spent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.render(5);
    (void)rig.host->due(rig.host->now());
    (void)rig.host->collect();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rig.host->loop_command(lp::Command::Tick{}));
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double mean = spent / static_cast<double>(state.iterations());
  state.counters["tick_share_%"] = 100.0 * mean / tick_seconds;
  state.counters["bound_ratio"] = mean / (0.25 * tick_seconds);
}
BENCHMARK(tick_big)->Name("host/loop/tick_65536")->Iterations(400);

template <class F>
double mean_seconds(int runs, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / runs;
}

void light_refresh(benchmark::State& state) {
  auto big = loaded(65536);
  auto small = loaded(1);
  double ratio = 0;
  for (auto _ : state) {
    const double b = mean_seconds(200, [&] { benchmark::DoNotOptimize(big.host->refresh_loop()); });
    const double s = mean_seconds(200, [&] { benchmark::DoNotOptimize(small.host->refresh_loop()); });
    ratio = b / s;
  }
  state.counters["ratio"] = ratio;
}
BENCHMARK(light_refresh)->Name("host/loop/light_refresh")->Iterations(5);

void snapshot_copy(benchmark::State& state) {
  auto big = loaded(65536);
  auto small = loaded(1);
  const LoopSnapshot& b = *big.host->loop()->snapshot;
  const LoopSnapshot& s = *small.host->loop()->snapshot;
  double ratio = 0;
  for (auto _ : state) {
    const double tb = mean_seconds(20000, [&] {
      LoopSnapshot copy = b;
      benchmark::DoNotOptimize(copy);
    });
    const double ts = mean_seconds(20000, [&] {
      LoopSnapshot copy = s;
      benchmark::DoNotOptimize(copy);
    });
    ratio = tb / ts;
  }
  state.counters["ratio"] = ratio;
}
BENCHMARK(snapshot_copy)->Name("host/loop/snapshot_copy")->Iterations(5);

}  // namespace
