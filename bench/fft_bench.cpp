// Our complex FFT beside FFTW's single-precision one (FFTW_ESTIMATE, planned
// outside the loop) on the same data. The FFTW family runs first; each of ours
// then carries "vs_fftw", our time per transform over FFTW's (below 1 is faster),
// both as thread CPU time so that preemption on a busy machine counts less.
// Repeated in-place transforms let the values grow; neither library has
// data-dependent work, so the figures do not depend on them.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <vector>

#include "dsp/blocks/src/fft.h"

namespace {

std::map<std::size_t, double>& fftw_seconds() {
  static std::map<std::size_t, double> m;
  return m;
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

float noise_value(std::uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
}

void fft_fftw(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto* data = static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n));
  fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), data, data, FFTW_FORWARD, FFTW_ESTIMATE);
  std::uint32_t s = 1;
  for (std::size_t i = 0; i < n; ++i) {
    data[i][0] = noise_value(s);
    data[i][1] = noise_value(s);
  }
  const double t0 = thread_cpu_seconds();
  for (auto _ : state) {
    fftwf_execute(plan);
    benchmark::DoNotOptimize(data);
    benchmark::ClobberMemory();
  }
  fftw_seconds()[n] = (thread_cpu_seconds() - t0) / static_cast<double>(state.iterations());
  fftwf_destroy_plan(plan);
  fftwf_free(data);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(fft_fftw)->Name("fft/forward/fftw")->RangeMultiplier(2)->Range(256, 4096);

void fft_ours(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto plan = vorn_dsp::fft::Plan::create(n);
  if (!plan) {
    state.SkipWithError("plan");
    return;
  }
  std::vector<float> re(n), im(n), scratch(plan->scratch_size());
  std::uint32_t s = 1;
  for (std::size_t i = 0; i < n; ++i) {
    re[i] = noise_value(s);
    im[i] = noise_value(s);
  }
  const double t0 = thread_cpu_seconds();
  for (auto _ : state) {
    plan->forward(re.data(), im.data(), scratch.data());
    benchmark::DoNotOptimize(re.data());
    benchmark::ClobberMemory();
  }
  const double ours = (thread_cpu_seconds() - t0) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  const auto it = fftw_seconds().find(n);
  if (it != fftw_seconds().end() && it->second > 0.0) {
    state.counters["vs_fftw"] = ours / it->second;
  }
}
BENCHMARK(fft_ours)->Name("fft/forward/ours")->RangeMultiplier(2)->Range(256, 4096);

}  // namespace
