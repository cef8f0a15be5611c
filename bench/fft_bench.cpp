// Our complex FFT beside FFTW's single-precision one (FFTW_MEASURE, in place,
// interleaved, planned outside the loop) on the same data, as thread CPU time
// so that preemption on a busy machine counts less. Each of ours carries
// "vs_fftw", our time per transform over FFTW's (below 1 is faster), taken from
// short batches of the two run in turn, so that a change of load between the
// two rows cannot skew it: the median of the batch ratios. Both work on
// buffers aligned to 64 bytes.
// Repeated in-place transforms let the values grow; neither library has
// data-dependent work, so the figures do not depend on them.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <time.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dsp/blocks/src/fft.h"

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

float noise_value(std::uint32_t& s) {
  s = s * 1664525u + 1013904223u;
  return static_cast<float>(s >> 8) / 8388608.0f - 1.0f;
}

class Fftw {
 public:
  explicit Fftw(std::size_t n)
      : data_(static_cast<fftwf_complex*>(fftwf_malloc(sizeof(fftwf_complex) * n))),
        plan_(fftwf_plan_dft_1d(static_cast<int>(n), data_, data_, FFTW_FORWARD, FFTW_MEASURE)) {
    std::uint32_t s = 1;
    for (std::size_t i = 0; i < n; ++i) {
      data_[i][0] = noise_value(s);
      data_[i][1] = noise_value(s);
    }
  }
  ~Fftw() {
    fftwf_destroy_plan(plan_);
    fftwf_free(data_);
  }
  Fftw(const Fftw&) = delete;
  Fftw& operator=(const Fftw&) = delete;

  void run() {
    fftwf_execute(plan_);
    benchmark::DoNotOptimize(data_);
    benchmark::ClobberMemory();
  }

 private:
  fftwf_complex* data_;
  fftwf_plan plan_;
};

// Our data and scratch on 64-byte boundaries, as fftwf_malloc places FFTW's
// for its vectors, so that ours do not straddle cache lines where FFTW's do not.
struct AlignedFloats {
  explicit AlignedFloats(std::size_t n)
      : data(static_cast<float*>(std::aligned_alloc(64, (n * sizeof(float) + 63) / 64 * 64))) {}
  ~AlignedFloats() { std::free(data); }
  AlignedFloats(const AlignedFloats&) = delete;
  AlignedFloats& operator=(const AlignedFloats&) = delete;
  float* data;
};

class Ours {
 public:
  explicit Ours(std::size_t n, bool wide = true)
      : plan_(vorn_dsp::fft::Plan::create(n, wide)), re_(n), im_(n), scratch_(plan_ ? plan_->scratch_size() : 1) {
    std::uint32_t s = 1;
    for (std::size_t i = 0; i < n; ++i) {
      re_.data[i] = noise_value(s);
      im_.data[i] = noise_value(s);
    }
  }
  bool ready() const { return plan_.has_value() && re_.data && im_.data && scratch_.data; }

  void run() {
    plan_->forward(re_.data, im_.data, scratch_.data);
    benchmark::DoNotOptimize(re_.data);
    benchmark::ClobberMemory();
  }

 private:
  vorn_dsp::Result<vorn_dsp::fft::Plan> plan_;
  AlignedFloats re_, im_, scratch_;
};

template <class T>
double batch_seconds(T& t, int count) {
  const double t0 = thread_cpu_seconds();
  for (int i = 0; i < count; ++i) t.run();
  return thread_cpu_seconds() - t0;
}

void fft_fftw(benchmark::State& state) {
  Fftw fftw(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) fftw.run();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(fft_fftw)->Name("fft/forward/fftw")->RangeMultiplier(2)->Range(256, 4096);

void fft_ours(benchmark::State& state, bool wide) {
  const auto n = static_cast<std::size_t>(state.range(0));
  Ours ours(n, wide);
  if (!ours.ready()) {
    state.SkipWithError("plan");
    return;
  }
  for (auto _ : state) ours.run();
  state.SetItemsProcessed(state.iterations());

  // About 200 us a batch (long enough that refilling the caches after the
  // other library counts little), 41 pairs.
  Fftw fftw(n);
  const int count = std::max(1, static_cast<int>(200000 / n));
  std::vector<double> ratios;
  for (int round = 0; round < 41; ++round) {
    const double a = batch_seconds(ours, count);
    const double b = batch_seconds(fftw, count);
    if (b > 0.0) ratios.push_back(a / b);
  }
  if (!ratios.empty()) {
    std::nth_element(ratios.begin(), ratios.begin() + ratios.size() / 2, ratios.end());
    state.counters["vs_fftw"] = ratios[ratios.size() / 2];
  }
}
BENCHMARK_CAPTURE(fft_ours, widest, true)->Name("fft/forward/ours")->RangeMultiplier(2)->Range(256, 4096);
// The eight-lane passes, which machines without AVX-512 run.
BENCHMARK_CAPTURE(fft_ours, eight_lanes, false)
    ->Name("fft/forward/ours_eight_lanes")
    ->RangeMultiplier(2)
    ->Range(256, 4096);

}  // namespace
