// Admitting a drum hit with 48 hits held: the choke marks, then the forgetting
// and the capacity answer, as the host does per hit. Bound: 2 µs.
#include <benchmark/benchmark.h>

#include "sound-core/src/drums.h"

namespace {

namespace drums = vorn_sound_core::drums;

void drum_admit_with_48_held(benchmark::State& state) {
  // 48 young hits of 48 kit plans: nothing is forgotten or choked, so every
  // round compares all pairs and the held list stays as it is.
  drums::DrumVoices voices;
  for (std::uint32_t i = 0; i < 48; ++i) {
    voices.hold({i, i + 1, 1, i, 0.001 * i, static_cast<std::uint8_t>(i % 12), static_cast<std::uint8_t>(i % 3)});
  }
  const auto live = [](std::uint32_t, std::uint32_t, std::uint32_t) { return true; };
  for (auto _ : state) {
    voices.mark_choked(live, 0.1);
    benchmark::DoNotOptimize(voices.admit(0.1));
  }
  state.counters["held"] = static_cast<double>(voices.held().size());
  state.counters["bound_us"] = 2;
}
BENCHMARK(drum_admit_with_48_held)->Name("drum/voices/admit_and_mark_48_held")->Unit(benchmark::kMicrosecond);

}  // namespace
