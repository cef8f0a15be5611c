// The output worker's free-running render: while no stream holds the
// renderer, `vorn-output` renders one silent 256-frame block per period
// (5.33 ms at 48 kHz) so that the engine's clock, commands and notices keep
// moving. "output_worker/free_render/96/glass": one such block with 96 glass
// voices sounding (the live player's instrument), through the glue's
// `free_render` on a device renderer with its track workers, as the session
// makes it; ".../mixed" the same with the first six built-ins in turn, as
// the device render benchmark plays them. Bound: 25 % of the period;
// "bound_ratio" is the median over that bound (at most 1 passes), "share_%"
// the median's share of the period, with p99 beside it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "bench/sounding_voices.h"
#include "native-audio/src/device/device_glue.h"
#include "native-audio/src/render/entropy.h"
#include "native-audio/src/render/renderer.h"

namespace {

namespace ar = vorn_audio_render;
namespace na = vorn_native_audio;

constexpr std::uint32_t rate = 48'000;
constexpr double period_us = 256.0 * 1e6 / rate;
constexpr double bound_us = 0.25 * period_us;

double percentile(std::vector<double> v, double q) {
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

void free_render_96(benchmark::State& state) {
  na::device::DeviceGlue::Renderer renderer;
  {
    const na::render::SeedScope seed(3);
    auto made = na::render::Renderer::with_mix(rate, {});
    if (!made) {
      state.SkipWithError(made.error().c_str());
      return;
    }
    renderer = std::make_unique<na::render::Renderer>(std::move(*made));
  }
  renderer->engine().enable_track_workers();
  ar::Port port = std::move(*renderer->take_port());
  port.shared()->audible.store(false);  // sound is off while the worker holds the renderer
  vorn_bench::SoundingVoices playing{&port, rate, state.range(0) != 0};
  if (!playing.start_all()) {
    state.SkipWithError("the command ring refused a voice");
    return;
  }
  std::array<float, 512> scratch{};
  std::vector<double> spent;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    na::device::DeviceGlue::free_render(renderer, scratch);
    spent.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(scratch.data());
    state.PauseTiming();
    playing.keep_up();
    state.ResumeTiming();
  }
  if (port.shared()->fault() != 0) {
    state.SkipWithError("the renderer faulted");
    return;
  }
  const double median = percentile(spent, 0.5);
  state.counters["median_us"] = median;
  state.counters["p99_us"] = percentile(spent, 0.99);
  state.counters["share_%"] = 100.0 * median / period_us;
  state.counters["bound_ratio"] = median / bound_us;
  state.counters["parallel_blocks_%"] =
      100.0 * static_cast<double>(port.shared()->track_blocks.load()) / static_cast<double>(spent.size());
  state.counters["render_voices"] = static_cast<double>(port.shared()->active_voices.load());
}
BENCHMARK(free_render_96)->Name("output_worker/free_render/96/glass")->Arg(0)->Iterations(4000)->UseRealTime();
BENCHMARK(free_render_96)->Name("output_worker/free_render/96/mixed")->Arg(1)->Iterations(4000)->UseRealTime();

}  // namespace
