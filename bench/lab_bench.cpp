// Integrated loudness plus true peak of 60 s of stereo at 48 kHz, ours beside
// libebur128 (its global loudness and per-channel true peak) on the same
// audio. The libebur128 family runs first; ours then carries "vs_ebur128",
// our time over libebur128's (below 1 is faster), as thread CPU time.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <time.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "instrument-lab/src/analysis.h"

namespace {

constexpr unsigned rate = 48000;
constexpr std::size_t frames = 60 * rate;

// Carries libebur128's seconds per iteration over to `loudness_ours`. It stays 0 until that
// benchmark has run, for instance when a filter leaves it out.
double& ebur128_seconds() {
  static double s = 0;
  return s;
}

// Counts only the calling thread's CPU time, so waiting for a core doesn't add to it, and neither
// would work done on other threads.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The same samples in two layouts: separate channels for our functions, interleaved for
// libebur128.
struct Stereo {
  std::vector<float> left, right, interleaved;
};

// Built on the first call and kept; both benchmarks call it before reading `t0`, so the synthesis
// isn't timed.
const Stereo& program() {
  static const Stereo s = [] {
    Stereo out;
    out.left.resize(frames);
    out.right.resize(frames);
    out.interleaved.resize(2 * frames);
    std::uint32_t seed = 1;
    for (std::size_t i = 0; i < frames; ++i) {
      seed = seed * 1664525u + 1013904223u;
      // The top 24 bits of the seed map to [-1, 1): 0 gives -1 and 8388608 gives 0. The seed
      // starts at 1 and wraps at 32 bits, so the noise is the same in each run.
      const double n = static_cast<double>(seed >> 8) / 8388608.0 - 1.0;
      const double t = static_cast<double>(i) / rate;
      out.left[i] = static_cast<float>(0.4 * std::sin(2 * 3.141592653589793 * 220 * t) + 0.1 * n);
      out.right[i] = static_cast<float>(0.3 * std::sin(2 * 3.141592653589793 * 330 * t) - 0.1 * n);
      out.interleaved[2 * i] = out.left[i];
      out.interleaved[2 * i + 1] = out.right[i];
    }
    return out;
  }();
  return s;
}

void loudness_ebur128(benchmark::State& state) {
  const auto& p = program();
  const double t0 = thread_cpu_seconds();
  for (auto _ : state) {
    // A state accumulates the audio it is given, so each iteration needs its own; creating and
    // destroying it count towards the time.
    ebur128_state* st = ebur128_init(2, rate, EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, p.interleaved.data(), frames);
    double lufs = 0, l = 0, r = 0;
    ebur128_loudness_global(st, &lufs);
    ebur128_true_peak(st, 0, &l);
    ebur128_true_peak(st, 1, &r);
    benchmark::DoNotOptimize(lufs + l + r);
    ebur128_destroy(&st);
  }
  ebur128_seconds() = (thread_cpu_seconds() - t0) / static_cast<double>(state.iterations());
}
BENCHMARK(loudness_ebur128)->Name("lab/loudness_true_peak/60s_stereo/ebur128")->Unit(benchmark::kMillisecond);

void loudness_ours(benchmark::State& state) {
  const auto& p = program();
  const double t0 = thread_cpu_seconds();
  for (auto _ : state) {
    const auto lufs = vorn_instrument_lab::analysis::integrated_loudness(p.left, p.right, rate);
    const double peak = vorn_instrument_lab::analysis::true_peak_db(p.left, p.right);
    benchmark::DoNotOptimize(lufs);
    benchmark::DoNotOptimize(peak);
  }
  const double ours = (thread_cpu_seconds() - t0) / static_cast<double>(state.iterations());
  // With 30 ms for ours and 60 ms for libebur128 this shows 0.5; without a peer time the counter
  // is left out, which also avoids dividing by zero.
  if (ebur128_seconds() > 0) state.counters["vs_ebur128"] = ours / ebur128_seconds();
}
BENCHMARK(loudness_ours)->Name("lab/loudness_true_peak/60s_stereo/ours")->Unit(benchmark::kMillisecond);

}  // namespace
