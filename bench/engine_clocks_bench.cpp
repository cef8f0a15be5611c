#include <benchmark/benchmark.h>

#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_family_support.h"

namespace {

namespace et = vorn_dsp::engine_test;

enum Parts { wheels = 1, buses = 2, scopes = 4 };

// One live frame of the shared clocks: tonewheels in use, every bus motor
// and drawbar set active, tine scopes needed on three buses, or all of these.
void advance(benchmark::State& state, int parts) {
  auto e = et::make_engine(48000.0);
  (void)e->prepare_organ_with(std::nullopt);
  (void)e->prepare_tine(et::host_noise(et::hammer(), 48000.0), et::hammer());
  const auto tine = et::tine_profile();
  if (parts & scopes) {
    for (std::uint32_t bus = 0; bus < 3; ++bus) (void)et::admit_tine(*e, bus + 1, bus, tine);
  }
  if (parts & buses) {
    for (std::size_t b = 0; b < vorn_dsp::topology::buses; ++b) {
      e->motor(b) = vorn_dsp::BusMotor{0.0, 6.0, 0.5f, true};
      vorn_dsp::BusDrawbars& d = *e->drawbars_mut(b);
      d.active = true;
      d.target.fill(0.5f);
    }
  }
  for (auto _ : state) {
    if (parts & wheels) e->mark_wheels_used();
    e->advance_voice_clocks();
    benchmark::DoNotOptimize(e->wheels()->value()[10]);
  }
}
BENCHMARK_CAPTURE(advance, all, wheels | buses | scopes)->Name("engine/advance_voice_clocks/all/48k");
BENCHMARK_CAPTURE(advance, wheels, wheels)->Name("engine/advance_voice_clocks/wheels/48k");
BENCHMARK_CAPTURE(advance, buses, buses)->Name("engine/advance_voice_clocks/27_buses/48k");
BENCHMARK_CAPTURE(advance, scopes, scopes)->Name("engine/advance_voice_clocks/3_rhodes_scopes/48k");

}  // namespace
