// The renderer's helper threads. First the fork-join round trip of
// TrackWorkers::run beside the tests' plain fork-join pool, on the same jobs:
// a batch of one job per thread, either empty or a few microseconds of
// arithmetic each;
// "vs_fork_join" is our mean round trip over the pool's (below 1 is faster),
// and "helper_share" the part of the jobs our helpers ran (the rest the
// caller took back). With realtime:1 our helpers ask for real-time
// scheduling and the calling thread, standing in for the device callback,
// runs at FIFO priority for both pools; with realtime:0 our helpers are
// offline-scheduled and the caller normal. Then 96 modal sine voices of the
// engine in 256-frame blocks at 48 kHz, prepared as track jobs on 1, 3 or 7
// helpers beside the (normally scheduled) audio thread: the mean and worst
// block as shares of the 5.33 ms the block lasts. Labels name the
// scheduling the system granted.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio-render/src/parallel_tracks.h"
#include "audio-render/src/track_workers/track_workers.h"
#include "base/src/denormals.h"
#include "test-support/src/fork_join.h"
#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_voices.h"

namespace {

using vorn_audio_render::ParallelTracks;
using vorn_audio_render::track_workers::TrackWorkers;

// One job: `work` rounds of a recurrence the compiler cannot drop.
struct Batch {
  explicit Batch(std::size_t n, std::size_t work) : out(n * 16), work(work) {}
  void operator()(std::size_t i) noexcept {
    float x = static_cast<float>(i) * 0.001f;
    for (std::size_t k = 0; k < work; ++k) x = x * 0.999f + 0.0001f;
    out[i * 16] = x;  // one cache line per job
  }
  std::vector<float> out;
  std::size_t work;
};

// Mean seconds of `count` round trips of the batch on the pool; the jobs the
// helpers ran are added to `by_helpers`.
template <typename Pool>
double round_trips(Pool& pool, Batch& batch, std::size_t n, int count, std::size_t& by_helpers) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) by_helpers += pool.run(batch, n);
  benchmark::DoNotOptimize(batch.out.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / count;
}

// Both pools in one run, alternating every 32 round trips, so that a shared
// machine's changing load falls on both alike.
void round_trip(benchmark::State& state) {
  const auto helpers = static_cast<std::size_t>(state.range(0));
  const std::size_t n = helpers + 1;
  Batch batch(n, static_cast<std::size_t>(state.range(1)));
  TrackWorkers ours = TrackWorkers::start(helpers, state.range(2) != 0, 48000);
  vorn_test::ForkJoinPool peer(helpers, "vorn-bench-");
  std::size_t ours_helped = 0, peer_helped = 0;
  round_trips(ours, batch, n, 100, ours_helped);  // every thread has slept once
  round_trips(peer, batch, n, 100, peer_helped);
  ours_helped = peer_helped = 0;
  sched_param fifo{};
  fifo.sched_priority = vorn_platform::fifo_priority;
  const bool caller_rt = state.range(2) != 0 && pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  double ours_total = 0.0, peer_total = 0.0;
  constexpr int stretch = 32;
  for (auto _ : state) {
    const double mine = round_trips(ours, batch, n, stretch, ours_helped);
    const double theirs = round_trips(peer, batch, n, stretch, peer_helped);
    state.SetIterationTime((mine + theirs) * stretch);  // the run's length counts both
    ours_total += mine;
    peer_total += theirs;
  }
  if (caller_rt) {
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours_total / iterations * 1e6;
  state.counters["fork_join_us"] = peer_total / iterations * 1e6;
  state.counters["vs_fork_join"] = peer_total > 0.0 ? ours_total / peer_total : 0.0;
  state.counters["helper_share"] = static_cast<double>(ours_helped) / (iterations * stretch * static_cast<double>(n));
  state.SetLabel(std::string("helpers ") + vorn_platform::scheduling_name(ours.scheduling(0)) +
                (caller_rt ? ", caller fifo" : ", caller normal"));
}

BENCHMARK(round_trip)
    ->Name("track_workers/round_trip")
    ->ArgNames({"helpers", "work", "realtime"})
    ->ArgsProduct({{3, 7}, {0, 2000}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

namespace et = vorn_dsp::engine_test;
constexpr double rate = 48000.0;
constexpr std::size_t block_frames = 256;
constexpr std::size_t voices = 96;

// Starts a sine voice anew in every slot whose voice has ended, spread over
// the tracks, at 40 pitches.
void restart_ended(vorn_dsp::InstrumentEngine& e) {
  for (std::size_t i = 0; i < voices; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 1);
    const auto slot = e.slot_of(id);
    if (slot && !e.voice(*slot).ended()) continue;
    et::start_sine(e, id, static_cast<double>(40 + (i * 7) % 36), e.now(), i % et::fixture_tracks, et::plain_bus,
                   0.3);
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

void engine_voices(benchmark::State& state) {
  const auto helpers = static_cast<std::size_t>(state.range(0));
  const bool realtime = state.range(1) != 0;
  auto parallel = ParallelTracks::make(TrackWorkers::start(helpers, realtime, 48000));
  auto boxed = vorn_dsp::InstrumentEngine::boxed({rate});
  if (!parallel || !boxed || !et::prepare_engine(**boxed).ok()) {
    state.SkipWithError("could not prepare the engine or the helpers");
    return;
  }
  vorn_dsp::InstrumentEngine& engine = **boxed;
  vorn_base::denormals::Scope flush;  // the audio thread flushes as its helpers do
  NullSink sink;
  bool failed = false;
  auto block = [&] {
    std::size_t completed = 0;
    const std::size_t groups = engine.prepare_track_block_with_limit(
        parallel->cache(), block_frames, parallel->workers().helper_count() + 1, completed, parallel->runner());
    const auto r = groups > 0 ? engine.render_cached_routed_block(parallel->cache(), sink)
                              : engine.render_routed_block(sink, block_frames);
    failed |= !r;
    engine.finish_routed_block();
  };
  restart_ended(engine);
  for (int i = 0; i < 2; ++i) block();  // past every onset

  double total = 0.0, worst = 0.0;
  for (auto _ : state) {
    restart_ended(engine);
    const auto t0 = std::chrono::steady_clock::now();
    block();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(seconds);
    total += seconds;
    worst = std::max(worst, seconds);
  }
  if (failed) state.SkipWithError("a routed frame failed");
  benchmark::DoNotOptimize(sink.sum);
  const double block_seconds = static_cast<double>(block_frames) / rate;
  const double mean = total / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["mean_us"] = mean * 1e6;
  state.counters["worst_us"] = worst * 1e6;
  state.counters["mean_of_block"] = mean / block_seconds;
  state.counters["worst_of_block"] = worst / block_seconds;
  state.SetLabel(vorn_platform::scheduling_name(parallel->workers().scheduling(0)));
}

BENCHMARK(engine_voices)
    ->Name("track_workers/96_sine_voices/256_frame_block/48k")
    ->ArgNames({"helpers", "realtime"})
    ->ArgsProduct({{1, 3, 7}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
