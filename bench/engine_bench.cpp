// The engine's real-time factor: 96 voices of one family rendered in
// 256-frame blocks at 48 kHz, live on one thread or as prepared blocks with
// 1, 3 or 7 worker threads beside the audio thread. Each block is timed on
// its own; voices that end are restarted between blocks, outside the timing.
// Beside the mean, the counters name the worst block (its index, the voices
// restarted before it, where its time went) and set the calling thread's and
// the jobs' CPU time beside their wall time: a worst block whose CPU time is
// ordinary was time off the core, the machine's and not the engine's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <span>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>
#include <sched.h>

#include "audio-render/src/track_workers/track_workers.h"
#include "dsp/engine/src/engine.h"
#include "dsp/engine/src/track_render/cache.h"
#include "dsp/engine/src/track_render/job.h"
#include "platform/src/scheduling.h"
#include "test-support/src/engine/engine_voices.h"

namespace {

namespace et = vorn_dsp::engine_test;
using vorn_dsp::InstrumentEngine;

constexpr double rate = 48000.0;
constexpr std::size_t block_frames = 256;
constexpr std::size_t voices = 96;

enum class Load : std::uint8_t { Sine, Wave, Resonator, Pads, Sampled, Tine, Bowed };

// Mixes every voice's frames into one block of frames, as the renderer's
// buses take them, so that nothing is optimised away.
class SumSink final : public vorn_dsp::FrameSink {
 public:
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    sum += static_cast<double>(f.left) + static_cast<double>(f.right);
    ++frames;
  }
  void block(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t at,
             vorn_base::ConstFrames x) noexcept override {
    const std::size_t first = static_cast<std::size_t>(at % block_frames);
    for (std::size_t k = 0; k < x.size(); ++k) {
      vorn_base::Frame& m = mix[(first + k) % block_frames];
      m.left += x[k].left;
      m.right += x[k].right;
    }
    frames += x.size();
  }
  std::array<vorn_base::Frame, block_frames> mix{};
  double sum = 0.0;
  std::uint64_t frames = 0;
};

// FNV-1a over every delivered frame, its source and its times: a render that
// changes by one bit changes the figure.
class HashSink final : public vorn_dsp::FrameSink {
 public:
  void frame(vorn_dsp::SourceKind kind, std::uint32_t slot, std::uint64_t a, std::uint64_t b,
             vorn_base::Frame f) noexcept override {
    mix(static_cast<std::uint64_t>(kind));
    mix(slot);
    mix(a);
    mix(b);
    mix(std::bit_cast<std::uint32_t>(f.left));
    mix(std::bit_cast<std::uint32_t>(f.right));
  }
  std::uint64_t hash = 0xcbf29ce484222325ULL;

 private:
  void mix(std::uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) {
      hash ^= (v >> (8 * i)) & 0xffU;
      hash *= 0x100000001b3ULL;
    }
  }
};

// Voice i of the load: its id, note, track and bus. Resonator keys and drum
// pads are spread over tracks and buses so that no two voices follow or
// choke one another.
struct Placement {
  double note;
  std::uint64_t track;
  std::uint64_t bus;
};

Placement place(Load load, std::size_t i) {
  const std::uint64_t track = i % et::fixture_tracks;
  switch (load) {
    case Load::Sine:
    case Load::Wave:
    case Load::Tine:
    case Load::Bowed: return {static_cast<double>(40 + (i * 7) % 36), track, et::plain_bus};
    case Load::Resonator: {
      const std::size_t combo = i / et::fixture_tracks;  // 0 .. 15
      return {static_cast<double>(et::resonator_keys[combo % et::resonator_keys.size()]), track,
              10 + combo / et::resonator_keys.size()};
    }
    case Load::Pads: {
      constexpr std::array<double, 4> pads{et::kick_pad, et::snare_pad, et::closed_hat_pad, 45.0};
      const std::size_t combo = i / et::fixture_tracks;  // 0 .. 15
      return {pads[combo % pads.size()], track, 13 + combo / pads.size()};
    }
    case Load::Sampled: return {static_cast<double>(55 + i % 13), track, et::piano_bus};
  }
  return {60.0, track, et::plain_bus};
}

std::uint8_t start(InstrumentEngine& e, Load load, std::size_t i, double onset) {
  const Placement p = place(load, i);
  const auto id = static_cast<std::uint32_t>(i + 1);
  switch (load) {
    case Load::Sine: return et::start_sine(e, id, p.note, onset, p.track, p.bus, 0.3);
    case Load::Wave: return (i % 2 ? et::start_square : et::start_saw)(e, id, p.note, onset, p.track, p.bus, 0.3);
    case Load::Resonator: return et::start_resonator(e, id, p.note, onset, p.track, p.bus, 0.6);
    case Load::Pads: return et::start_drum(e, id, p.note, onset, p.track, p.bus, 0.8);
    case Load::Sampled: return et::start_sampled_piano(e, id, p.note, onset, p.track, p.bus, 0.7);
    case Load::Tine: return et::start_tine(e, id, p.note, onset, p.track, p.bus, 0.7);
    case Load::Bowed: return et::start_bowed(e, id, p.note, onset, p.track, p.bus, 0.3);
  }
  return 0;
}

// Starts a voice anew in every slot whose voice has ended (and in empty
// slots); the number started.
std::size_t restart_ended(InstrumentEngine& e, Load load) {
  std::size_t started = 0;
  for (std::size_t i = 0; i < voices; ++i) {
    const auto slot = e.slot_of(static_cast<std::uint32_t>(i + 1));
    if (slot && !e.voice(*slot).ended()) continue;
    if (start(e, load, i, e.now()) == vorn_dsp::status_success) ++started;
  }
  return started;
}

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The calling thread's CPU time, which a loaded machine does not inflate.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// The workers' runner, timing the fork-join and each job in it.
class TimingRunner final : public vorn_dsp::track_render::JobRunner {
 public:
  explicit TimingRunner(vorn_audio_render::track_workers::TrackWorkers& pool) : pool_(pool) {}
  std::size_t run(std::span<vorn_dsp::track_render::TrackJob> jobs) override {
    const auto t0 = Clock::now();
    const std::thread::id caller = std::this_thread::get_id();
    auto one = [this, jobs, caller, t0](std::size_t i) {
      const auto j0 = Clock::now();
      job_start[i] = std::chrono::duration<double>(j0 - t0).count();
      const double c0 = thread_seconds();
      jobs[i].render();
      job_cpu_seconds[i] = thread_seconds() - c0;
      job_seconds[i] = since(j0);
      job_groups[i] = jobs[i].rendered;
      on_caller[i] = std::this_thread::get_id() == caller;
      const int core = sched_getcpu();
      moved[i] = core != job_core[i];
      job_core[i] = core;
    };
    const std::size_t done = pool_.run(one, jobs.size());
    // A helper that ran on the caller's core took it from the caller.
    shared_core = false;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      for (std::size_t k = 0; k < jobs.size(); ++k) {
        if (on_caller[i] && !on_caller[k] && job_core[i] == job_core[k]) shared_core = true;
      }
    }
    run_seconds = since(t0);
    jobs_run = jobs.size();
    double last_end = 0.0;
    for (std::size_t i = 0; i < jobs.size(); ++i) last_end = std::max(last_end, job_start[i] + job_seconds[i]);
    join_tail = run_seconds - last_end;
    return done;
  }
  std::array<double, vorn_dsp::topology::slots> job_seconds{};
  std::array<double, vorn_dsp::topology::slots> job_cpu_seconds{};
  std::array<double, vorn_dsp::topology::slots> job_start{};
  std::array<std::size_t, vorn_dsp::topology::slots> job_groups{};
  std::array<bool, vorn_dsp::topology::slots> on_caller{};
  // The core each job ran on, and whether that is not the core the job of
  // the same index ran on the block before.
  std::array<int, vorn_dsp::topology::slots> job_core{};
  std::array<bool, vorn_dsp::topology::slots> moved{};
  bool shared_core = false;
  std::size_t jobs_run = 0;
  double run_seconds = 0.0;
  // From the end of the last job to the calling thread's return from the run.
  double join_tail = 0.0;

 private:
  vorn_audio_render::track_workers::TrackWorkers& pool_;
};

// Where one block's time went on the calling thread: the block preparation
// outside the jobs (costs, groups, clocks, the delivery table), the fork-join
// of the jobs (the longest job, the jobs' sum) and the delivery to the sink.
struct Split {
  double prepare = 0.0;
  double run = 0.0;
  double longest_job = 0.0;
  double job_sum = 0.0;
  double deliver = 0.0;
  double on_helpers = 0.0;  // jobs the helper threads ran
  // CPU time, which time off the core (preempted, or asleep on a helper)
  // does not count: the calling thread's over the block, the longest job's.
  double caller_cpu = 0.0;
  double longest_job_cpu = 0.0;
  double job_cpu_sum = 0.0;
  // The jobs' CPU time and groups, on the calling thread and on the helpers.
  double caller_group_cpu = 0.0;
  double caller_groups = 0.0;
  double helper_group_cpu = 0.0;
  double helper_groups = 0.0;
  // The same over the jobs that ran on another core than the block before.
  double moved_group_cpu = 0.0;
  double moved_groups = 0.0;
  double shared_core = 0.0;  // blocks a helper ran on the caller's core
  double last_start = 0.0;
  double join_tail = 0.0;
  void add(const Split& o) noexcept {
    last_start += o.last_start;
    join_tail += o.join_tail;
    caller_group_cpu += o.caller_group_cpu;
    caller_groups += o.caller_groups;
    helper_group_cpu += o.helper_group_cpu;
    helper_groups += o.helper_groups;
    moved_group_cpu += o.moved_group_cpu;
    moved_groups += o.moved_groups;
    shared_core += o.shared_core;
    on_helpers += o.on_helpers;
    prepare += o.prepare;
    run += o.run;
    longest_job += o.longest_job;
    job_sum += o.job_sum;
    deliver += o.deliver;
    caller_cpu += o.caller_cpu;
    longest_job_cpu += o.longest_job_cpu;
    job_cpu_sum += o.job_cpu_sum;
  }
};

// The blocks' splits summed, as microseconds per block (`per_block` is
// 1e6 over the block count).
void report_split(benchmark::State& state, const Split& split, double per_block) {
  state.counters["prepare_us"] = split.prepare * per_block;
  state.counters["jobs_us"] = split.run * per_block;
  state.counters["last_helper_start_us"] = split.last_start * per_block;
  state.counters["join_tail_us"] = split.join_tail * per_block;
  state.counters["longest_job_us"] = split.longest_job * per_block;
  state.counters["job_sum_us"] = split.job_sum * per_block;
  state.counters["deliver_us"] = split.deliver * per_block;
  state.counters["caller_cpu_us"] = split.caller_cpu * per_block;
  state.counters["longest_job_cpu_us"] = split.longest_job_cpu * per_block;
  state.counters["job_cpu_sum_us"] = split.job_cpu_sum * per_block;
}

// An engine with its fixture prepared, and the worker pool and block cache
// that render it in blocks (none with 0 workers: the live path).
struct Rig {
  explicit Rig(std::size_t workers)
      : workers(workers), pool(vorn_audio_render::track_workers::TrackWorkers::start(workers, true, 48000)), runner(pool),
        cache(std::make_unique<vorn_dsp::track_render::TrackBlockCache>()) {}

  // Why the rig cannot render, or nothing.
  const char* prepare() {
    auto boxed = InstrumentEngine::boxed({rate});
    if (!boxed) return "engine refused";
    engine = std::move(*boxed);
    if (const et::Prepared p = et::prepare_engine(*engine); !p.ok()) return p.step;
    return nullptr;
  }

  // One block into the sink, as the renderer takes it (each voice's frames a
  // block at a time) or frame by frame; the number of track groups it was cut into.
  std::size_t block(vorn_dsp::FrameSink& sink, bool frame_by_frame = false) {
    std::size_t groups = 0;
    const double c0 = thread_seconds();
    engine->set_block_end_mark(engine->clock() + bench_block);
    split = Split{};
    runner.jobs_run = 0;
    runner.run_seconds = 0.0;
    if (workers > 0) {
      std::size_t completed = 0;
      const auto t0 = Clock::now();
      groups = engine->prepare_track_block_with_limit(*cache, bench_block, workers + 1, completed, runner);
      split.on_helpers = static_cast<double>(completed);
      split.shared_core = runner.shared_core ? 1.0 : 0.0;
      split.prepare = since(t0) - runner.run_seconds;
      split.run = runner.run_seconds;
      split.join_tail = runner.join_tail;
      for (std::size_t j = 0; j < runner.jobs_run; ++j) {
        split.longest_job = std::max(split.longest_job, runner.job_seconds[j]);
        split.job_sum += runner.job_seconds[j];
        if (!runner.on_caller[j]) split.last_start = std::max(split.last_start, runner.job_start[j]);
        split.longest_job_cpu = std::max(split.longest_job_cpu, runner.job_cpu_seconds[j]);
        split.job_cpu_sum += runner.job_cpu_seconds[j];
        const auto taken = static_cast<double>(runner.job_groups[j]);
        (runner.on_caller[j] ? split.caller_group_cpu : split.helper_group_cpu) += runner.job_cpu_seconds[j];
        (runner.on_caller[j] ? split.caller_groups : split.helper_groups) += taken;
        if (runner.moved[j]) {
          split.moved_group_cpu += runner.job_cpu_seconds[j];
          split.moved_groups += taken;
        }
      }
    }
    const auto d0 = Clock::now();
    if (!frame_by_frame) {
      const auto r = groups > 0 ? engine->render_cached_routed_block(*cache, sink)
                                : engine->render_routed_block(sink, bench_block);
      if (!r) failed = true;
    }
    for (std::size_t f = 0; f < bench_block && frame_by_frame; ++f) {
      const auto r = groups > 0 ? engine->render_cached_routed_voices(*cache, sink) : engine->render_routed_voices(sink);
      if (!r) failed = true;
    }
    engine->finish_routed_block();
    split.deliver = since(d0);
    split.caller_cpu = thread_seconds() - c0;
    return groups;
  }

  static constexpr std::size_t bench_block = block_frames;
  std::size_t workers;
  vorn_audio_render::track_workers::TrackWorkers pool;
  TimingRunner runner;
  Split split;
  std::unique_ptr<vorn_dsp::track_render::TrackBlockCache> cache;
  std::unique_ptr<InstrumentEngine> engine;
  bool failed = false;
};

// Paced: each block starts one block's duration after the one before, as the
// device callback asks for them, instead of back to back. The helpers' deadline
// budget is half of every 128-frame period: blocks back to back use more than
// that on a helper, which the kernel then holds off until its next period.
//
// A paced calling thread takes the helpers' deadline class itself when the
// system grants it (the figure says which): a helper woken while the calling
// thread is in the normal class may land on its core and take it over, since
// the deadline class places its threads without regard to normal ones.
void engine_blocks(benchmark::State& state, Load load, bool paced = false) {
  Rig rig(static_cast<std::size_t>(state.range(0)));
  if (const char* why = rig.prepare()) {
    state.SkipWithError(why);
    return;
  }
  InstrumentEngine& engine = *rig.engine;
  SumSink sink;

  std::size_t groups_total = 0;
  Split split;
  restart_ended(engine, load);
  // The two blocks after the start (past every onset and first chunk) are
  // not in the mean; their times say what a first touch costs.
  std::array<double, 2> start_blocks{};
  for (double& b : start_blocks) {
    const auto t0 = std::chrono::steady_clock::now();
    rig.block(sink);
    b = since(t0);
  }

  double total = 0.0;
  double worst = 0.0;
  // The worst timed block: its index from the first timed block, the voices
  // restarted just before it and where its time went.
  std::size_t worst_index = 0;
  std::size_t worst_restarts = 0;
  Split worst_split;
  double worst_late = 0.0;  // the worst from the 16th timed block on
  // The most CPU time any one thread spent on a block: what the block cost
  // with the machine's noise taken out.
  double worst_cpu = 0.0;
  std::size_t worst_cpu_index = 0;
  std::size_t worst_cpu_restarts = 0;
  std::size_t restarts = 0;
  std::size_t blocks = 0;
  const auto block_period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 * block_frames / rate));
  auto next_start = Clock::now();
  const bool caller_deadline =
      paced && state.range(1) != 0 && vorn_platform::prepare(true, 48000) == vorn_platform::Scheduling::Deadline;
  state.counters["caller_deadline"] = caller_deadline ? 1.0 : 0.0;
  for (auto _ : state) {
    if (paced) {
      next_start += block_period;
      std::this_thread::sleep_until(next_start);
    }
    const std::size_t restarted = restart_ended(engine, load);
    restarts += restarted;
    const auto t0 = std::chrono::steady_clock::now();
    groups_total += rig.block(sink);
    const auto t1 = std::chrono::steady_clock::now();
    split.add(rig.split);
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    state.SetIterationTime(seconds);
    total += seconds;
    if (seconds > worst) {
      worst = seconds;
      worst_index = blocks;
      worst_restarts = restarted;
      worst_split = rig.split;
    }
    if (const double cpu = std::max(rig.split.caller_cpu, rig.split.longest_job_cpu); cpu > worst_cpu) {
      worst_cpu = cpu;
      worst_cpu_index = blocks;
      worst_cpu_restarts = restarted;
    }
    if (blocks >= 16) worst_late = std::max(worst_late, seconds);
    ++blocks;
  }
  if (caller_deadline) {
    const sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  }
  if (rig.failed) state.SkipWithError("a routed frame failed");
  benchmark::DoNotOptimize(sink.sum);
  benchmark::DoNotOptimize(sink.mix.data());

  const double mean = blocks > 0 ? total / static_cast<double>(blocks) : 0.0;
  const double block_seconds = static_cast<double>(block_frames) / rate;
  state.counters["mean_us"] = mean * 1e6;
  state.counters["worst_us"] = worst * 1e6;
  state.counters["worst_block"] = static_cast<double>(worst_index);
  state.counters["worst_restarts"] = static_cast<double>(worst_restarts);
  state.counters["worst_prepare_us"] = worst_split.prepare * 1e6;
  state.counters["worst_longest_job_us"] = worst_split.longest_job * 1e6;
  state.counters["worst_deliver_us"] = worst_split.deliver * 1e6;
  state.counters["worst_late_us"] = worst_late * 1e6;
  state.counters["worst_caller_cpu_us"] = worst_split.caller_cpu * 1e6;
  state.counters["worst_job_cpu_us"] = worst_split.longest_job_cpu * 1e6;
  state.counters["worst_cpu_us"] = worst_cpu * 1e6;
  state.counters["worst_cpu_block"] = static_cast<double>(worst_cpu_index);
  state.counters["worst_cpu_restarts"] = static_cast<double>(worst_cpu_restarts);
  state.counters["start_block0_us"] = start_blocks[0] * 1e6;
  state.counters["start_block1_us"] = start_blocks[1] * 1e6;
  state.counters["realtime_factor"] = mean > 0.0 ? block_seconds / mean : 0.0;
  const double per_block = blocks > 0 ? 1e6 / static_cast<double>(blocks) : 0.0;
  report_split(state, split, per_block);
  // A group's CPU time on the calling thread beside one on a helper.
  state.counters["caller_group_cpu_us"] =
      split.caller_groups > 0 ? split.caller_group_cpu / split.caller_groups * 1e6 : 0.0;
  state.counters["helper_group_cpu_us"] =
      split.helper_groups > 0 ? split.helper_group_cpu / split.helper_groups * 1e6 : 0.0;
  state.counters["moved_group_cpu_us"] =
      split.moved_groups > 0 ? split.moved_group_cpu / split.moved_groups * 1e6 : 0.0;
  state.counters["stayed_group_cpu_us"] =
      split.caller_groups + split.helper_groups > split.moved_groups
          ? (split.caller_group_cpu + split.helper_group_cpu - split.moved_group_cpu) /
                (split.caller_groups + split.helper_groups - split.moved_groups) * 1e6
          : 0.0;
  state.counters["moved_share"] = split.caller_groups + split.helper_groups > 0
                                      ? split.moved_groups / (split.caller_groups + split.helper_groups)
                                      : 0.0;
  state.counters["shared_core_blocks"] = blocks > 0 ? split.shared_core / static_cast<double>(blocks) : 0.0;
  state.counters["caller_groups"] = blocks > 0 ? split.caller_groups / static_cast<double>(blocks) : 0.0;
  state.counters["jobs_on_helpers"] = split.on_helpers * per_block * 1e-6;
  state.counters["groups"] = blocks > 0 ? static_cast<double>(groups_total) / static_cast<double>(blocks) : 0.0;
  state.counters["restarts_per_block"] = blocks > 0 ? static_cast<double>(restarts) / static_cast<double>(blocks) : 0.0;
  state.counters["frames_per_block"] =
      blocks > 0 ? static_cast<double>(sink.frames) / static_cast<double>(blocks + 2) : 0.0;
}

// The one-thread figure beside the helpers' in one run: every device period
// renders a block of the load on an engine without helpers, then half a
// period later a block on an engine with `workers` helpers, so both see the
// same machine (its load, clock and caches shift by the second here). The
// calling thread takes the device callback's priority where granted.
// `speedup` is the one-thread mean block over the helpers' mean block; the
// other counters say where the helpers' block went.
void paired_blocks(benchmark::State& state, Load load) {
  Rig one(0);
  Rig many(static_cast<std::size_t>(state.range(0)));
  for (Rig* rig : {&one, &many}) {
    if (const char* why = rig->prepare()) {
      state.SkipWithError(why);
      return;
    }
    restart_ended(*rig->engine, load);
  }
  SumSink sink;
  for (int b = 0; b < 2; ++b) {
    one.block(sink);
    many.block(sink);
  }
  const auto half_period = std::chrono::nanoseconds(static_cast<std::int64_t>(0.5e9 * block_frames / rate));
  sched_param fifo{};
  fifo.sched_priority = vorn_platform::fifo_priority;
  const bool caller_fifo = pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) == 0;
  state.counters["caller_fifo"] = caller_fifo ? 1.0 : 0.0;
  auto next_start = Clock::now();
  const auto timed = [&](Rig& rig) {
    next_start += half_period;
    std::this_thread::sleep_until(next_start);
    restart_ended(*rig.engine, load);
    const auto t0 = Clock::now();
    rig.block(sink);
    return since(t0);
  };
  double one_total = 0.0;
  double many_total = 0.0;
  double many_worst = 0.0;
  std::size_t blocks = 0;
  Split split;
  for (auto _ : state) {
    one_total += timed(one);
    const double seconds = timed(many);
    split.add(many.split);
    state.SetIterationTime(seconds);
    many_total += seconds;
    many_worst = std::max(many_worst, seconds);
    ++blocks;
  }
  if (caller_fifo) {
    const sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);
  }
  if (one.failed || many.failed) state.SkipWithError("a routed frame failed");
  benchmark::DoNotOptimize(sink.sum);
  benchmark::DoNotOptimize(sink.mix.data());
  const double block_seconds = static_cast<double>(block_frames) / rate;
  const double n = blocks > 0 ? static_cast<double>(blocks) : 1.0;
  state.counters["one_thread_factor"] = one_total > 0.0 ? block_seconds * n / one_total : 0.0;
  state.counters["workers_factor"] = many_total > 0.0 ? block_seconds * n / many_total : 0.0;
  state.counters["speedup"] = many_total > 0.0 ? one_total / many_total : 0.0;
  state.counters["workers_worst_us"] = many_worst * 1e6;
  report_split(state, split, 1e6 / n);
}

// The same load over a fixed 100 blocks (voices restarted as they end), hashed:
// the figure that shows a change of layout left every render bit-identical.
void render_hash(benchmark::State& state, Load load) {
  Rig rig(static_cast<std::size_t>(state.range(0)));
  if (const char* why = rig.prepare()) {
    state.SkipWithError(why);
    return;
  }
  HashSink sink;
  for (auto _ : state) {
    for (int b = 0; b < 100; ++b) {
      restart_ended(*rig.engine, load);
      rig.block(sink, true);
    }
  }
  if (rig.failed) state.SkipWithError("a routed frame failed");
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(sink.hash));
  state.SetLabel(text);
}

// 96 voices left to decay, never restarted: four-mode modal voices losing
// 100 dB every 50 ms, resonator piano keys and drum hits. On the way to
// silence their modes and filters pass through the subnormal range. The mean
// block while they sound (blocks 2 to 11) beside the mean block once they have
// decayed (blocks 150 to 300, 0.8 to 1.6 s in): with subnormals flushed on
// every rendering thread the cost stays flat or falls (a ratio at most near 1).
// Times are the calling thread's CPU time with 0 workers, wall time with workers.
void decay_to_silence(benchmark::State& state, Load load) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  double sounding = 0.0;
  double decayed = 0.0;
  for (auto _ : state) {
    Rig rig(workers);
    if (const char* why = rig.prepare()) {
      state.SkipWithError(why);
      return;
    }
    InstrumentEngine& e = *rig.engine;
    vorn_dsp::instrument::InstrumentProfile p = et::at_rate(et::sine_profile(), e);
    for (std::size_t m = 0; m < 4; ++m) p.modes[m].decay = 0.05;
    for (std::size_t i = 0; i < voices; ++i) {
      const Placement at = place(load, i);
      const auto id = static_cast<std::uint32_t>(i + 1);
      const std::uint8_t status = load == Load::Sine
                                      ? vorn_dsp::to_status(e.start_profile(id, et::params(at.note, 0.0, 0.3), p, vorn_base::TrackIndex{at.track}, at.bus))
                                      : start(e, load, i, 0.0);
      if (status != vorn_dsp::status_success) {
        state.SkipWithError("a decaying voice was refused");
        return;
      }
    }
    SumSink sink;
    double early = 0.0;
    double late = 0.0;
    for (std::size_t b = 0; b < 300; ++b) {
      const double c0 = thread_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      rig.block(sink);
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      const double seconds = workers == 0 ? thread_seconds() - c0 : wall;
      if (b >= 2 && b < 12) early += seconds / 10.0;
      if (b >= 150) late += seconds / 150.0;
    }
    if (rig.failed) state.SkipWithError("a routed frame failed");
    benchmark::DoNotOptimize(sink.sum);
    sounding += early;
    decayed += late;
  }
  const auto runs = static_cast<double>(state.iterations());
  state.counters["sounding_us"] = sounding / runs * 1e6;
  state.counters["decayed_us"] = decayed / runs * 1e6;
  state.counters["decayed_over_sounding"] = sounding > 0.0 ? decayed / sounding : 0.0;
}

// What a voice slot and the family records take in bytes: a slot holds the
// voice record and no family's large state, which lives in that family's pool
// (one entry per slot, made when the family is prepared).
void slot_memory(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(InstrumentEngine::slot_bytes());
  const auto bytes = [](std::size_t n) { return benchmark::Counter(static_cast<double>(n)); };
  state.counters["slot"] = bytes(InstrumentEngine::slot_bytes());
  state.counters["engine"] = bytes(sizeof(InstrumentEngine));
  state.counters["tine_part"] = bytes(sizeof(vorn_dsp::TinePart));
  state.counters["strings_part"] = bytes(sizeof(vorn_dsp::ice::State));
  state.counters["organ_part"] = bytes(sizeof(vorn_dsp::organ::State));
  state.counters["piano_part"] = bytes(sizeof(vorn_dsp::piano::State));
  state.counters["percussion_part"] = bytes(sizeof(vorn_dsp::PercussionPart));
  state.counters["resonator_part"] = bytes(sizeof(vorn_dsp::ResonatorPart));
  state.counters["percussion_voice"] = bytes(sizeof(vorn_dsp::percussion_voice::PercussionVoice));
  state.counters["resonator_slot"] = bytes(sizeof(vorn_dsp::resonator_voice::Slot));
}
BENCHMARK(slot_memory)->Name("engine/slot_memory/bytes")->Iterations(1);

void register_load(const char* name, Load load) {
  benchmark::RegisterBenchmark(name, [load](benchmark::State& s) { engine_blocks(s, load); })
      ->ArgName("workers")
      ->Arg(0)
      ->Arg(1)
      ->Arg(3)
      ->Arg(7)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  if (load == Load::Sine) {
    const std::string paced_name = std::string("engine/paced/") + (name + std::string_view("engine/").size());
    benchmark::RegisterBenchmark(paced_name.c_str(), [load](benchmark::State& s) { engine_blocks(s, load, true); })
        ->ArgNames({"workers", "caller_deadline"})
        ->ArgsProduct({{0, 1, 3, 7}, {0, 1}})
        ->Iterations(400)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
  }
  const std::string pair_name = std::string("engine/paired/") + (name + std::string_view("engine/").size());
  benchmark::RegisterBenchmark(pair_name.c_str(), [load](benchmark::State& s) { paired_blocks(s, load); })
      ->ArgName("workers")
      ->Arg(3)
      ->Arg(7)
      ->Iterations(300)
      ->UseManualTime()
      ->Unit(benchmark::kMicrosecond);
  // The wave-table voices hold their level; the sampled piano's figure is its
  // cost, and so are the figures of the tine and bowed voices, which are held.
  const bool held = load == Load::Tine || load == Load::Bowed;
  if (load != Load::Wave && load != Load::Sampled && !held) {
    const std::string decay_name =
        std::string("engine/decay_to_silence/") + (name + std::string_view("engine/").size());
    benchmark::RegisterBenchmark(decay_name.c_str(), [load](benchmark::State& s) { decay_to_silence(s, load); })
        ->ArgName("workers")
        ->Arg(0)
        ->Arg(3)
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  // The digests of the held tine and bowed voices let two builds compare
  // those families' bits as well.
  if (load == Load::Sampled) return;
  const std::string hash_name = std::string("engine/render_hash/") + (name + std::string_view("engine/").size());
  benchmark::RegisterBenchmark(hash_name.c_str(),
                               [load](benchmark::State& s) { render_hash(s, load); })
      ->ArgName("workers")
      ->Arg(0)
      ->Arg(1)
      ->Arg(3)
      ->Arg(7)
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
}

const bool registered = [] {
  register_load("engine/96_sine_voices/256_frame_block/48k", Load::Sine);
  register_load("engine/96_wavetable_voices/256_frame_block/48k", Load::Wave);
  register_load("engine/96_resonator_piano_voices/256_frame_block/48k", Load::Resonator);
  register_load("engine/96_percussion_pads/256_frame_block/48k", Load::Pads);
  register_load("engine/96_sampled_piano_voices/256_frame_block/48k", Load::Sampled);
  register_load("engine/96_tine_voices/256_frame_block/48k", Load::Tine);
  register_load("engine/96_bowed_voices/256_frame_block/48k", Load::Bowed);
  return true;
}();

}  // namespace
