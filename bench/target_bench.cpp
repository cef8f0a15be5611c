/*
 * Times reading a vorn_dsp::Target one frame at a time, in one run while its goal keeps changing
 * and in the other with no new goal set, so the two rates show what movement costs.
 */
#include <benchmark/benchmark.h>

#include <cstdint>

#include "dsp/blocks/src/target.h"

namespace {

void target_glide_per_frame(benchmark::State& state) {
  vorn_dsp::Target t = vorn_dsp::Target::at_rest(0.0f);
  std::uint64_t frame = 0;
  float goal = 1.0f;
  for (auto _ : state) {
    // Frame 0 sets goal 0, frame 4800 sets goal 1, frame 9600 goal 0 again.
    if (frame % 4800 == 0) {
      goal = 1.0f - goal;
      t.set(frame, goal, 0.02, 48000.0);
    }
    benchmark::DoNotOptimize(t.value_moving(frame++, 48000.0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(target_glide_per_frame)->Name("target/glide_per_frame/48k");

void target_at_rest(benchmark::State& state) {
  vorn_dsp::Target t = vorn_dsp::Target::at_rest(0.5f);
  std::uint64_t frame = 0;
  for (auto _ : state) benchmark::DoNotOptimize(t.value_moving(frame++, 48000.0));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(target_at_rest)->Name("target/at_rest/48k");

}  // namespace
