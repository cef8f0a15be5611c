#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "dsp/src/biquad.h"

namespace {

using vorn_dsp::biquad::Biquad;
using vorn_dsp::biquad::Coefficients;
using vorn_dsp::biquad::FilterType;

// The same noise-like input every run.
std::vector<float> test_signal(std::size_t frames) {
  std::vector<float> out(frames);
  unsigned s = 1;
  for (float& v : out) {
    s = s * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<double>(s) * 0x1p-31 - 1.0) * 0.5f;
  }
  return out;
}

void biquad_frame(benchmark::State& state) {
  Biquad b{Coefficients::rbj(FilterType::Peaking, 48000.0, 1000.0, 1.0, 6.0).value()};
  const std::vector<float> in = test_signal(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.process(static_cast<double>(in[i])));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(biquad_frame)->Name("biquad/mono_frame/48k");

}  // namespace
