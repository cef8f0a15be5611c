#include <benchmark/benchmark.h>

#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_family_support.h"

namespace {

namespace et = vorn_dsp::engine_test;

// One admission into a full engine whose last slot has just ended: the
// duplicate scan, the voice built in the staging slot, the slot search and
// the copy into the slot.
void admit(benchmark::State& state, bool tine) {
  auto e = et::make_engine(48000.0);
  (void)e->prepare_tine(et::host_noise(et::hammer(), 48000.0), et::hammer());
  const auto profile = et::tine_profile();
  const auto sine = vorn_dsp::modal_test::sine_profile();
  for (std::uint32_t id = 0; id < vorn_dsp::topology::slots; ++id) (void)et::admit_tine(*e, id, 0, profile);
  std::uint32_t id = 1000;
  for (auto _ : state) {
    e->voice_mut(vorn_dsp::topology::slots - 1).state = vorn_dsp::VoiceState::Ended;
    auto r = tine ? et::admit_tine(*e, id++, 0, profile)
                  : e->admit(id++, et::note(), vorn_base::TrackIndex{0}, 0, sine, std::nullopt, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(admit, sine, false)->Name("engine/admit/sine_into_96th_slot");
BENCHMARK_CAPTURE(admit, rhodes, true)->Name("engine/admit/rhodes_into_96th_slot");

}  // namespace
