// The device renderer on its helper threads: 96 modal sine voices through
// `output_inner` (commands, engine, routed-voice sink, mixer, output) in
// 256-frame stereo blocks at 48 kHz, on 0 (serial), 1, 3 or 7 real-time
// helpers, with the calling thread standing in for the device callback at
// FIFO priority where the system grants it. Beside it, in the same run and
// block for block, the same voices through the engine alone on a pool of the
// same size. Each block is timed on its own and reported as a share of the
// 5.33 ms it lasts: mean, worst, and "missed", the blocks that took longer
// than that. Voices that end are restarted between blocks, outside the timing.
//
// Blocks are paced as a device paces them, one per 5.33 ms period, the
// renderer's and the engine's in turn: run back to back, a FIFO caller and
// deadline helpers would spend their real-time budgets and be throttled by
// the kernel, which no device callback sees.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio-render/src/input/input.h"
#include "audio-render/src/parallel_tracks.h"
#include "audio-render/src/renderer/renderer.h"
#include "base/src/denormals.h"
#include "bench/block_timing.h"
#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_voices.h"

namespace {

namespace ar = vorn_audio_render;
namespace et = vorn_dsp::engine_test;
using Clock = std::chrono::steady_clock;

constexpr std::size_t frames = 256;
constexpr std::size_t voices = 96;
constexpr double block_seconds = static_cast<double>(frames) / 48000.0;

void restart_ended(vorn_dsp::InstrumentEngine& e) {
  for (std::size_t i = 0; i < voices; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    const auto slot = e.slot_of(id);
    if (slot && !e.voice(*slot).ended()) continue;
    et::start_sine(e, id, static_cast<double>(40 + (i * 7) % 36), e.now(), i % et::fixture_tracks, et::plain_bus,
                   0.3 / 8);
  }
}

class NullSink final : public vorn_dsp::FrameSink {
 public:
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    sum += static_cast<double>(f.left) + static_cast<double>(f.right);
  }
  void block(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t,
             vorn_base::ConstFrames x) noexcept override {
    for (const vorn_base::Frame f : x) sum += static_cast<double>(f.left) + static_cast<double>(f.right);
  }
  double sum = 0.0;
};

using vorn_bench::timed;

// The calling thread at the device callback's priority for a scope, where granted.
class CallbackPriority {
 public:
  CallbackPriority() {
    sched_param fifo{};
    fifo.sched_priority = vorn_platform::fifo_priority;
    granted_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  }
  ~CallbackPriority() {
    if (!granted_) return;
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  }
  CallbackPriority(const CallbackPriority&) = delete;
  CallbackPriority& operator=(const CallbackPriority&) = delete;
  bool granted() const noexcept { return granted_; }

 private:
  bool granted_ = false;
};

void renderer_96_voices(benchmark::State& state) {
  const auto helpers = static_cast<std::size_t>(state.range(0));
  auto prepared = ar::Renderer::prepare(48000, 0, true, true, {}, ar::offline_noise);
  if (!prepared) {
    state.SkipWithError(prepared.error().c_str());
    return;
  }
  ar::Renderer& renderer = prepared->renderer;
  for (std::uint64_t k = 0; k < et::fixture_tracks; ++k) {
    if (!renderer.mixer().activate(k, et::plain_bus)) {
      state.SkipWithError("a track strip was refused");
      return;
    }
  }
  if (helpers > 0) renderer.install_workers(ar::track_workers::TrackWorkers::start(helpers, true, 48000));
  if (helpers > 0 && !renderer.workgroup_control()) {
    state.SkipWithError("no helper thread could be started");
    return;
  }

  // The engine alone, with a pool of its own of the same size.
  auto engine = ar::Renderer::prepare(48000, 0, true, true, {}, ar::offline_noise);
  std::unique_ptr<ar::ParallelTracks> tracks;
  if (helpers > 0) tracks = ar::ParallelTracks::make(ar::track_workers::TrackWorkers::start(helpers, true, 48000));
  if (!engine || (helpers > 0 && !tracks)) {
    state.SkipWithError("the engine or its helpers refused");
    return;
  }
  vorn_dsp::InstrumentEngine& bare = engine->renderer.engine();
  NullSink sink;
  bool failed = false;
  const auto engine_block = [&] {
    const vorn_base::denormals::Scope flush;  // as the block cycle does
    bare.set_block_end_mark(bare.clock() + frames);
    std::size_t groups = 0, completed = 0;
    if (tracks)
      groups = bare.prepare_track_block_with_limit(tracks->cache(), frames, tracks->workers().helper_count() + 1,
                                                   completed, tracks->runner());
    const auto r = groups > 0 ? bare.render_cached_routed_block(tracks->cache(), sink) : bare.render_routed_block(sink, frames);
    failed |= !r;
    bare.finish_routed_block();
  };

  std::vector<float> buffer(2 * frames);
  const ar::input::InputBuses none;
  const auto render_block = [&] { renderer.output_inner(std::span(buffer), 2, none, true, true, true); };
  const auto drain = [&] {
    while (prepared->port.capture().pop()) {
    }
  };
  for (int i = 0; i < 4; ++i) {  // past every onset, every thread has slept once
    restart_ended(renderer.engine());
    restart_ended(bare);
    render_block();
    engine_block();
    drain();
  }

  vorn_bench::BlockTiming rendered{block_seconds}, alone{block_seconds};
  const CallbackPriority priority;
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(block_seconds));
  auto next = Clock::now();
  const auto next_period = [&] {
    next += period;
    const auto now = Clock::now();
    if (next < now) next = now;  // a missed period starts the next at once
    std::this_thread::sleep_until(next);
  };
  for (auto _ : state) {
    restart_ended(renderer.engine());
    restart_ended(bare);
    drain();
    next_period();
    const double s = timed(render_block);
    state.SetIterationTime(s);
    rendered.add(s);
    next_period();
    alone.add(timed(engine_block));
  }
  if (const auto code = prepared->port.shared()->fault(); code != 0 || failed) {
    const std::string why = "the render faulted: code " + std::to_string(code) + (failed ? ", engine refused" : "");
    state.SkipWithError(why.c_str());
  }
  benchmark::DoNotOptimize(sink.sum);
  state.counters["mean_share"] = rendered.mean() / block_seconds;
  state.counters["worst_share"] = rendered.worst / block_seconds;
  state.counters["missed"] = static_cast<double>(rendered.missed);
  state.counters["engine_mean_share"] = alone.mean() / block_seconds;
  state.counters["engine_worst_share"] = alone.worst / block_seconds;
  const auto control = renderer.workgroup_control();
  const std::string helper_class =
      control ? vorn_platform::scheduling_name(control->mailboxes()[0]->scheduling.load()) : "none";
  state.SetLabel("helpers " + helper_class + (priority.granted() ? ", caller fifo" : ", caller normal"));
}

BENCHMARK(renderer_96_voices)
    ->Name("renderer/96_modal_sine_voices/256_frame_block/48k")
    ->ArgName("helpers")
    ->Arg(0)
    ->Arg(1)
    ->Arg(3)
    ->Arg(7)
    ->Iterations(500)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
