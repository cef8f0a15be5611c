#include <benchmark/benchmark.h>

#include <memory>

#include "dsp/engine/src/engine.h"
#include "dsp/engine/src/track_render/clocks.h"
#include "test-support/src/engine/engine_voices.h"

namespace {

namespace et = vorn_dsp::engine_test;
namespace clocks = vorn_dsp::track_render::clocks;

constexpr double rate = 48000.0;
constexpr std::size_t block = 256;

// Every shared clock moving at once: the wheels under three organ voices,
// the tine and strings scopes under their readers, a motor and drawbars on
// every bus.
void prepare_every_clock(benchmark::State& state) {
  auto engine = std::move(*vorn_dsp::InstrumentEngine::boxed({rate}));
  if (!et::prepare_engine(*engine).ok()) {
    state.SkipWithError("engine preparation refused");
    return;
  }
  std::uint32_t id = 1;
  for (double note : {48.0, 55.0, 64.0}) {
    (void)et::start_organ(*engine, id++, note, 0.0, 0, et::organ_bus, 0.7);
    (void)et::start_strings(*engine, id++, note, 0.0, 1, et::strings_bus, 0.7);
    (void)et::start_tine(*engine, id++, note, 0.0, 2, et::tine_bus, 0.7);
  }
  for (std::size_t b = 0; b < vorn_dsp::topology::buses; ++b) {
    engine->motor(b) = vorn_dsp::BusMotor{0.0, 0.5 + 0.25 * static_cast<double>(b), 0.5f, true};
    vorn_dsp::BusDrawbars& bars = *engine->drawbars_mut(b);
    bars.active = true;
    bars.target.fill(0.3f);
  }
  clocks::Clocks c = clocks::Clocks::create(block);
  for (auto _ : state) {
    // The engine clock stays put: every block reads the same voices.
    c.prepare(*engine, block);
    benchmark::DoNotOptimize(c.wheel_frames().data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block));
}
BENCHMARK(prepare_every_clock)->Name("track_clocks/prepare_256_frames_every_clock/48k");

}  // namespace
