/*
 * Measures what one 256-frame block costs when 48 held voices are rendered through the routed
 * path. Both benchmarks build the same engine, outside the timed loop, and feed a sink that only
 * sums samples. One renders on the calling thread, by block or by frame; the other first prepares
 * the block with a worker pool and then renders from the cache. Each iteration ends with
 * finish_routed_block, so the engine carries its state from block to block.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "audio-render/src/track_workers/track_workers.h"
#include "dsp/engine/src/engine.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/engine/src/track_render/job.h"

namespace {

using vorn_dsp::InstrumentEngine;
namespace tr = vorn_dsp::track_render;

constexpr double rate = 48000.0;
constexpr std::size_t block = 256;

class NullSink final : public vorn_dsp::FrameSink {
 public:
  // Both overrides add into the same sum, so either way of delivering frames leaves a result that
  // depends on the samples.
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    sum += f.left + f.right;
  }
  void block(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t,
             vorn_base::ConstFrames x) noexcept override {
    for (const vorn_base::Frame f : x) sum += f.left + f.right;
  }
  float sum = 0.0f;
};

// Forty-eight sustained voices of four sine modes each over six tracks.
std::unique_ptr<InstrumentEngine> build() {
  auto e = std::move(*InstrumentEngine::boxed({rate}));
  (void)e->prepare_routing(6);
  vorn_dsp::instrument::InstrumentProfile p;
  // Mode m gets ratio m + 1 and level 1 / (m + 1): ratios 1, 2, 3, 4 with levels 1, 0.5, 0.33,
  // 0.25.
  for (std::size_t m = 0; m < 4; ++m) {
    p.modes[m].ratio = static_cast<double>(m + 1);
    p.modes[m].level = 1.0 / static_cast<double>(m + 1);
  }
  // Bits 0 to 3 match the four modes filled above; change the mask along with the loop bound.
  p.mode_mask = 0xf;
  p.attack = 0.001;
  p.peak = 1.0;
  p.release = 0.1;
  p.lowpass_cutoff = 4000.0;
  // Ids 1 to 48 taken modulo 6 put eight voices on each track.
  for (std::uint32_t id = 1; id <= 48; ++id) {
    (void)e->admit(id, vorn_dsp::VoiceParams::with(36.0 + id, 0.0, 0.2), vorn_base::TrackIndex{id % 6}, id % 6, p, std::nullopt, {});
  }
  return e;
}

// The block as the renderer takes it, each voice's frames a block at a time,
// or (`frames`) one frame per call.
void live_block(benchmark::State& state, bool frames) {
  auto e = build();
  NullSink sink;
  for (auto _ : state) {
    // The mark is an absolute clock position, so it is worked out again for each block.
    e->set_block_end_mark(e->clock() + block);
    if (frames) {
      for (std::size_t f = 0; f < block; ++f) (void)e->render_routed_voices(sink);
    } else {
      (void)e->render_routed_block(sink, block);
    }
    e->finish_routed_block();
  }
  benchmark::DoNotOptimize(sink.sum);
  // Items are frames, so items per second divided by 48000 gives the multiple of real time.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

void prepared_block(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  auto e = build();
  auto pool = vorn_audio_render::track_workers::TrackWorkers::start(workers, true, 48000);
  tr::PoolRunner<vorn_audio_render::track_workers::TrackWorkers> runner(pool);
  tr::TrackBlockCache cache;
  NullSink sink;
  for (auto _ : state) {
    std::size_t completed = 0;
    const std::size_t groups = e->prepare_track_block_with_limit(cache, block, workers + 1, completed, runner);
    // With no groups prepared, the block is rendered live, so each iteration still yields a full
    // block.
    if (groups > 0) {
      (void)e->render_cached_routed_block(cache, sink);
    } else {
      (void)e->render_routed_block(sink, block);
    }
    e->finish_routed_block();
  }
  benchmark::DoNotOptimize(sink.sum);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

BENCHMARK_CAPTURE(live_block, blocks, false)
    ->Name("engine/routed_block_48_voices/live/48k")
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(live_block, frames, true)
    ->Name("engine/routed_block_48_voices/live_frame_by_frame/48k")
    ->Unit(benchmark::kMicrosecond);
// Wall time is used because CPU time of the main thread would leave out work done on the pool's
// threads.
BENCHMARK(prepared_block)
    ->Name("engine/routed_block_48_voices/prepared/48k/workers")
    ->Arg(1)
    ->Arg(3)
    ->Arg(7)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
