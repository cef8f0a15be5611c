// The room convolver (2.4 s stereo room at 48 kHz) beside zita-convolver on
// the same response and input, both in 128-frame blocks. zita runs in its
// normal mode: the first partition level in the caller's thread, the longer
// ones in its own threads, with process(sync) waiting for them, so its wall
// time is what the caller sees and "cpu_ns_per_frame" adds its threads' work.
// Ours computes its long group on its own worker thread and has no latency;
// zita's latency is one block. Our CPU time likewise counts both threads.
//
// Counters: ns_per_frame (average), worst_frame_us (ours: the median over
// 2048-frame periods of each period's dearest frame, the burst of frames where
// every group's block ends; worst_max_us the largest seen), worst_block_us
// (zita: its median dearest 128-frame block), vs_zita (our time per frame over
// zita's wall time; below 1 is faster) and vs_zita_cpu (our thread CPU time
// over zita's process CPU time, all its threads counted).
//
// "convolver/room_build/<rate>/paired": the room built as a mixer prepares it
// (Impulse::room, normalised) at 44.1, 48 and 96 kHz, beside libsamplerate
// resampling the same four 48 kHz noise bands (two bands, two channels) to
// that rate with src_simple, at its best converter and its fastest sinc. Ours
// is the whole build (noise, interpolation, envelopes, reflections, gain), the
// peer's the resampling alone; at 48 kHz ours takes the bands as they are and
// the peer still filters them. Rounds alternate ours, best, fastest; vs_best
// and vs_fastest are the medians of the rounds' ratios (our time over the
// peer's, below 1 is faster), ours_ms, best_ms and fastest_ms the medians of
// the rounds' times. Away from 48 kHz the process's first build also measures
// the 48 kHz room's gain, which later builds reuse; the medians are theirs.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <samplerate.h>
#include <zita-convolver.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "audio-render/src/workers/workers.h"
#include "dsp/blocks/src/convolver.h"
#include "test-support/src/room_reference.h"

namespace {

using vorn_dsp::convolver::Convolver;
using vorn_dsp::convolver::Frame;
using vorn_dsp::convolver::Impulse;
using vorn_dsp::convolver::Prepared;

// Who computes the long group: a worker the renderer lends, or the
// processing thread spreading it over the block.
enum class Tail { worker, spread };

constexpr std::size_t block_frames = 128;
constexpr std::size_t period_frames = 2048;
constexpr std::size_t input_frames = 48000;

struct Figures {
  double wall_ns_per_frame = 0.0;
  double cpu_ns_per_frame = 0.0;
};

Figures& zita_figures() {
  static Figures f;
  return f;
}

const Impulse& room() {
  static const Impulse impulse = *Impulse::room(false, 48000.0);
  return impulse;
}

// The room's convolver; on failure the benchmark is skipped and none is given.
std::optional<Convolver> room_convolver(benchmark::State& state, Tail tail) {
  auto prepared = Prepared::create(room());
  if (!prepared) {
    state.SkipWithError("prepare");
    return std::nullopt;
  }
  vorn_audio_render::Workers workers;
  auto cv = Convolver::create(std::move(*prepared), tail == Tail::worker ? &workers : nullptr);
  if (!cv) {
    state.SkipWithError("convolver");
    return std::nullopt;
  }
  return std::move(*cv);
}

const std::vector<Frame>& input() {
  static const std::vector<Frame> x = [] {
    std::vector<Frame> v(input_frames);
    std::uint32_t s = 12345;
    for (auto& f : v) {
      s = s * 1664525u + 1013904223u;
      f[0] = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
      s = s * 1664525u + 1013904223u;
      f[1] = static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
    }
    return v;
  }();
  return x;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// zita-convolver loaded with the room at the same gain as ours, partitioned
// from our block size up, running; false when it refuses.
bool start_zita(Convproc& zita) {
  const auto frames = room().frames();
  const auto n = static_cast<std::uint32_t>(frames.size());
  std::vector<float> left(n), right(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    left[i] = frames[i][0] * room().gain();
    right[i] = frames[i][1] * room().gain();
  }
  zita.set_options(0);
  return zita.configure(2, 2, n, block_frames, block_frames, Convproc::MAXPART, 0.5f) == 0 &&
         zita.impdata_create(0, 0, 1, left.data(), 0, static_cast<int32_t>(n)) == 0 &&
         zita.impdata_create(1, 1, 1, right.data(), 0, static_cast<int32_t>(n)) == 0 &&
         zita.start_process(0, SCHED_OTHER) == 0;
}

void convolver_zita(benchmark::State& state) {
  Convproc zita;
  if (!start_zita(zita)) {
    state.SkipWithError("zita-convolver set-up failed");
    return;
  }
  const auto& x = input();
  std::size_t pos = 0;
  auto run_block = [&] {
    float* in0 = zita.inpdata(0);
    float* in1 = zita.inpdata(1);
    for (std::size_t i = 0; i < block_frames; ++i) {
      in0[i] = x[pos + i][0];
      in1[i] = x[pos + i][1];
    }
    pos = (pos + block_frames) % input_frames;
    zita.process(true);
    benchmark::DoNotOptimize(zita.outdata(0)[0]);
    benchmark::DoNotOptimize(zita.outdata(1)[0]);
  };

  // Dearest block per 2048 frames, over a few seconds.
  std::vector<double> worst;
  for (std::size_t p = 0; p < 48; ++p) {
    double w = 0.0;
    for (std::size_t b = 0; b < period_frames / block_frames; ++b) {
      const auto t0 = std::chrono::steady_clock::now();
      run_block();
      w = std::max(w, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    worst.push_back(w);
  }

  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) run_block();
  const std::chrono::duration<double, std::nano> wall = std::chrono::steady_clock::now() - t0;
  const double cpu = (process_cpu_seconds() - cpu0) * 1e9;

  const double done = static_cast<double>(state.iterations() * block_frames);
  zita_figures() = {wall.count() / done, cpu / done};
  state.counters["ns_per_frame"] = wall.count() / done;
  state.counters["cpu_ns_per_frame"] = cpu / done;
  state.counters["worst_block_us"] = median(worst);
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
  zita.stop_process();
  while (!zita.check_stop()) usleep(1000);
  zita.cleanup();
}
BENCHMARK(convolver_zita)->Name("convolver/room_stereo_block128/48k/zita")->Unit(benchmark::kMicrosecond);

void convolver_ours(benchmark::State& state) {
  auto cv = room_convolver(state, Tail::worker);
  if (!cv) return;
  const auto& x = input();
  std::size_t pos = 0;

  std::vector<double> worst;
  double worst_max = 0.0;
  for (std::size_t p = 0; p < 48; ++p) {
    double w = 0.0;
    for (std::size_t i = 0; i < period_frames; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(cv->process(x[pos]));
      w = std::max(w, std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      pos = (pos + 1) % input_frames;
    }
    worst.push_back(w);
    worst_max = std::max(worst_max, w);
  }

  const double cpu0 = process_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (std::size_t i = 0; i < block_frames; ++i) benchmark::DoNotOptimize(cv->process(x[pos + i]));
    pos = (pos + block_frames) % input_frames;
  }
  const std::chrono::duration<double, std::nano> wall = std::chrono::steady_clock::now() - t0;
  const double cpu = (process_cpu_seconds() - cpu0) * 1e9;
  const double done = static_cast<double>(state.iterations() * block_frames);
  const double ns = wall.count() / done;
  state.counters["ns_per_frame"] = ns;
  state.counters["cpu_ns_per_frame"] = cpu / done;
  state.counters["worst_frame_us"] = median(worst);
  state.counters["worst_max_us"] = worst_max;
  if (zita_figures().wall_ns_per_frame > 0.0) {
    state.counters["vs_zita"] = ns / zita_figures().wall_ns_per_frame;
    state.counters["vs_zita_cpu"] = cpu / done / zita_figures().cpu_ns_per_frame;
  }
  state.counters["late_blocks"] = static_cast<double>(cv->late_blocks());
  state.SetItemsProcessed(static_cast<std::int64_t>(done));
}
BENCHMARK(convolver_ours)->Name("convolver/room_stereo_block128/48k/ours")->Unit(benchmark::kMicrosecond);

std::uint64_t thread_cpu_ns(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/schedstat");
  std::uint64_t ns = 0;
  in >> ns;
  return ns;
}

// The task id of the one thread named `name`, or "" when there is none or
// more than one.
std::string thread_named(const char* name) {
  std::string found;
  int count = 0;
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm;
      std::getline(in, comm);
      if (comm == name) found = e->d_name, ++count;
    }
    closedir(dir);
  }
  return count == 1 ? found : std::string();
}

// The tasks of this process other than the calling thread, by task id.
std::vector<pid_t> other_tasks() {
  std::vector<pid_t> tasks;
  const pid_t self = static_cast<pid_t>(::gettid());
  if (DIR* dir = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const pid_t tid = static_cast<pid_t>(std::stol(e->d_name));
      if (tid != self) tasks.push_back(tid);
    }
    closedir(dir);
  }
  return tasks;
}

// CPU time of a thread of this process, in seconds, read through its
// per-thread clock (no file read, so it can run between timed rounds).
double task_cpu_seconds(pid_t tid) {
  // Linux's encoding of a thread's scheduler clock.
  const auto clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0.0;
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double tasks_cpu_seconds(const std::vector<pid_t>& tasks) {
  double sum = 0.0;
  for (const pid_t t : tasks) sum += task_cpu_seconds(t);
  return sum;
}

double own_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The two in turn on the same input: rounds of 2048 frames each, ours then
// zita's, 61 pairs; "vs_zita" is the median of the rounds' wall-time ratios,
// so a change of load between the two cannot skew it. "paired" runs ours with
// its worker, "paired_spread" with the long group spread over the processing
// thread (the same output bits).
//
// Each side's helper threads run on past its own round: our worker sums the
// block posted at the end of ours while zita's round is timed, and zita's
// threads finish their partitions in ours. Where both share a core, each
// side's wall time then carries the other's helper, so "vs_zita_cpu" gives the
// median of the rounds' CPU ratios too: our thread in our round and our
// worker over the pair, over zita's thread in its round and its threads over
// the pair. "worker_in_zita_us" and "zita_in_ours_us" are the helpers' CPU
// time per round inside the other side's timing, and "vs_zita_charged" the
// median wall ratio with that time moved back to its own side (the fair wall
// figure where both share one core).
void convolver_paired(benchmark::State& state, Tail tail) {
  auto cv = room_convolver(state, tail);
  if (!cv) return;
  // The worker names itself once it runs.
  std::string worker_name;
  for (int tries = 0; cv->has_worker() && worker_name.empty() && tries < 1000; ++tries) {
    worker_name = thread_named("vorn-convolver");
    if (worker_name.empty()) usleep(1000);
  }
  if (cv->has_worker() && worker_name.empty()) {
    state.SkipWithError("no single convolver worker thread");
    return;
  }
  const std::vector<pid_t> ours_helpers = other_tasks();
  Convproc zita;
  if (!start_zita(zita)) {
    state.SkipWithError("zita-convolver set-up failed");
    return;
  }
  std::vector<pid_t> zita_helpers;
  for (const pid_t t : other_tasks())
    if (std::find(ours_helpers.begin(), ours_helpers.end(), t) == ours_helpers.end()) zita_helpers.push_back(t);
  const auto& x = input();
  std::size_t ours_at = 0, zita_at = 0;
  const auto ours_round = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < period_frames; ++i) {
      benchmark::DoNotOptimize(cv->process(x[ours_at]));
      ours_at = (ours_at + 1) % input_frames;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  const auto zita_round = [&] {
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < period_frames / block_frames; ++b) {
      float* in0 = zita.inpdata(0);
      float* in1 = zita.inpdata(1);
      for (std::size_t i = 0; i < block_frames; ++i) {
        in0[i] = x[zita_at + i][0];
        in1[i] = x[zita_at + i][1];
      }
      zita_at = (zita_at + block_frames) % input_frames;
      zita.process(true);
      benchmark::DoNotOptimize(zita.outdata(0)[0]);
      benchmark::DoNotOptimize(zita.outdata(1)[0]);
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  // Both past their first blocks before anything counts.
  for (int warm = 0; warm < 8; ++warm) {
    ours_round();
    zita_round();
  }
  std::vector<double> ratios, cpu_ratios, charged_ratios;
  double ours = 0.0, theirs = 0.0, worker_in_zita = 0.0, zita_in_ours = 0.0;
  for (auto _ : state) {
    for (int round = 0; round < 61; ++round) {
      const double m0 = own_cpu_seconds(), w0 = tasks_cpu_seconds(ours_helpers), z0 = tasks_cpu_seconds(zita_helpers);
      const double a = ours_round();
      const double m1 = own_cpu_seconds(), w1 = tasks_cpu_seconds(ours_helpers), z1 = tasks_cpu_seconds(zita_helpers);
      const double b = zita_round();
      const double m2 = own_cpu_seconds(), w2 = tasks_cpu_seconds(ours_helpers), z2 = tasks_cpu_seconds(zita_helpers);
      ours += a;
      theirs += b;
      worker_in_zita += w2 - w1;
      zita_in_ours += z1 - z0;
      if (b > 0.0) ratios.push_back(a / b);
      const double moved = (w2 - w1) - (z1 - z0);
      if (b - moved > 0.0) charged_ratios.push_back((a + moved) / (b - moved));
      const double zita_cpu = (m2 - m1) + (z2 - z0);
      if (zita_cpu > 0.0) cpu_ratios.push_back(((m1 - m0) + (w2 - w0)) / zita_cpu);
    }
  }
  const double rounds = static_cast<double>(state.iterations()) * 61.0;
  const double done = rounds * static_cast<double>(period_frames);
  state.counters["ns_per_frame"] = ours * 1e9 / done;
  state.counters["zita_ns_per_frame"] = theirs * 1e9 / done;
  state.counters["vs_zita"] = median(ratios);
  state.counters["vs_zita_cpu"] = median(cpu_ratios);
  state.counters["vs_zita_charged"] = median(charged_ratios);
  state.counters["worker_in_zita_us"] = worker_in_zita * 1e6 / rounds;
  state.counters["zita_in_ours_us"] = zita_in_ours * 1e6 / rounds;
  state.counters["late_blocks"] = static_cast<double>(cv->late_blocks());
  zita.stop_process();
  while (!zita.check_stop()) usleep(1000);
  zita.cleanup();
}
BENCHMARK_CAPTURE(convolver_paired, worker, Tail::worker)
    ->Name("convolver/room_stereo_block128/48k/paired")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convolver_paired, spread, Tail::spread)
    ->Name("convolver/room_stereo_block128/48k/paired_spread")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The room driven at real-time pace, as an audio callback drives it: 128
// frames every 2.667 ms (48 kHz), sleeping until each block's time, for 3 s.
// Between the long group's blocks (one per 2048 frames) its worker waits for
// the next; "worker_core_percent" is the worker thread's CPU time over the
// wall time (its share of one core, the watch before each sleep included),
// "worker_us_per_block" that time per long block posted, and
// "processing_core_percent" the processing thread's share.
void convolver_realtime(benchmark::State& state, Tail tail) {
  auto cv = room_convolver(state, tail);
  if (!cv) return;
  // The worker names itself once it runs.
  std::string worker;
  for (int tries = 0; tail == Tail::worker && worker.empty() && tries < 1000; ++tries) {
    worker = thread_named("vorn-convolver");
    if (worker.empty()) usleep(1000);
  }
  if (tail == Tail::worker && worker.empty()) {
    state.SkipWithError("no single convolver worker thread");
    return;
  }
  const auto& x = input();
  constexpr std::int64_t block_ns = 128'000'000'000 / 48'000;
  constexpr std::size_t blocks = 3 * 48000 / block_frames;
  std::size_t pos = 0;
  double wall_s = 0.0, worker_ns = 0.0, processing_ns = 0.0;
  for (auto _ : state) {
    const std::uint64_t w0 = worker.empty() ? 0 : thread_cpu_ns(worker);
    timespec c0{}, c1{}, next{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    clock_gettime(CLOCK_MONOTONIC, &next);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t b = 0; b < blocks; ++b) {
      for (std::size_t i = 0; i < block_frames; ++i) benchmark::DoNotOptimize(cv->process(x[pos + i]));
      pos = (pos + block_frames) % input_frames;
      next.tv_nsec += block_ns;
      while (next.tv_nsec >= 1'000'000'000) next.tv_nsec -= 1'000'000'000, ++next.tv_sec;
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0) {
      }
    }
    wall_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    processing_ns += static_cast<double>(c1.tv_sec - c0.tv_sec) * 1e9 + static_cast<double>(c1.tv_nsec - c0.tv_nsec);
    if (!worker.empty()) worker_ns += static_cast<double>(thread_cpu_ns(worker) - w0);
  }
  const double posted = static_cast<double>(state.iterations() * blocks * block_frames / period_frames);
  state.counters["worker_core_percent"] = worker_ns / (wall_s * 1e9) * 100.0;
  state.counters["worker_us_per_block"] = worker_ns / posted * 1e-3;
  state.counters["processing_core_percent"] = processing_ns / (wall_s * 1e9) * 100.0;
  state.counters["late_blocks"] = static_cast<double>(cv->late_blocks());
}
BENCHMARK_CAPTURE(convolver_realtime, worker, Tail::worker)
    ->Name("convolver/room_stereo_block128/48k/realtime")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(convolver_realtime, spread, Tail::spread)
    ->Name("convolver/room_stereo_block128/48k/realtime_spread")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The four bands interleaved as libsamplerate takes them, and its output
// buffer for the longest of the rates.
struct RoomPeer {
  std::vector<float> in, out;
  RoomPeer() {
    const auto bands = vorn_test::room::bands();
    const std::size_t frames = bands.bright[0].size();
    in.resize(4 * frames);
    for (std::size_t n = 0; n < frames; ++n) {
      in[4 * n] = static_cast<float>(bands.bright[0][n]);
      in[4 * n + 1] = static_cast<float>(bands.band[0][n]);
      in[4 * n + 2] = static_cast<float>(bands.bright[1][n]);
      in[4 * n + 3] = static_cast<float>(bands.band[1][n]);
    }
    out.resize(4 * (frames * 2 + 16));
  }
  // Seconds, or a negative value when libsamplerate refuses.
  double resample(double rate, int converter) {
    SRC_DATA data{};
    data.data_in = in.data();
    data.input_frames = static_cast<long>(in.size() / 4);
    data.data_out = out.data();
    data.output_frames = static_cast<long>(out.size() / 4);
    data.src_ratio = rate / vorn_dsp::convolver::room_reference_rate;
    const auto t0 = std::chrono::steady_clock::now();
    const int error = src_simple(&data, converter, 4);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(out.data());
    return error == 0 && data.output_frames_gen > 0 ? s : -1.0;
  }
};

void room_build_paired(benchmark::State& state, double rate) {
  RoomPeer peer;
  std::vector<double> ours_s, best_s, fastest_s, vs_best, vs_fastest;
  for (auto _ : state) {
    for (int round = 0; round < 7; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      auto room = Impulse::room(true, rate);
      const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (!room) {
        state.SkipWithError("room");
        return;
      }
      benchmark::DoNotOptimize(room->frames().data());
      const double best = peer.resample(rate, SRC_SINC_BEST_QUALITY);
      const double fastest = peer.resample(rate, SRC_SINC_FASTEST);
      if (best <= 0.0 || fastest <= 0.0) {
        state.SkipWithError("libsamplerate refused the bands");
        return;
      }
      ours_s.push_back(ours);
      best_s.push_back(best);
      fastest_s.push_back(fastest);
      vs_best.push_back(ours / best);
      vs_fastest.push_back(ours / fastest);
    }
  }
  state.counters["ours_ms"] = median(ours_s) * 1e3;
  state.counters["best_ms"] = median(best_s) * 1e3;
  state.counters["fastest_ms"] = median(fastest_s) * 1e3;
  state.counters["vs_best"] = median(vs_best);
  state.counters["vs_fastest"] = median(vs_fastest);
}
BENCHMARK_CAPTURE(room_build_paired, r44100, 44100.0)
    ->Name("convolver/room_build/44.1k/paired")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(room_build_paired, r48000, 48000.0)
    ->Name("convolver/room_build/48k/paired")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(room_build_paired, r96000, 96000.0)
    ->Name("convolver/room_build/96k/paired")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
