/*
 * Measures what it costs to play a stereo 44.1 kHz sample at 48 kHz, once with a call per frame
 * and once with 256 frames per call. Both benchmarks use the same generated sample and the same
 * source settings, and both count items in frames, so their rates compare directly. A source plays
 * to its end and is then replaced by a new one with the clock paused.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "dsp/blocks/src/sample.h"

namespace {

using vorn_dsp::sample::Pcm;
using vorn_dsp::sample::Source;

Pcm bench_pcm() {
  std::vector<float> l(480000), r(480000);
  // Two ramps of different length, 97 and 89 samples, keep the channels distinct. They span -0.48
  // to 0.48 and -0.44 to 0.44, and 480000 frames last about 10.9 s.
  for (std::size_t i = 0; i < l.size(); ++i) {
    l[i] = static_cast<float>(i % 97) * 0.01f - 0.48f;
    r[i] = static_cast<float>(i % 89) * 0.01f - 0.44f;
  }
  return std::move(*Pcm::create(44100.0, std::move(l), std::move(r)));
}

// One-frame calls, as the sampled piano voice makes them, with a detune glide.
void sample_source_per_frame(benchmark::State& state) {
  const Pcm pcm = bench_pcm();
  auto make = [&] {
    Source s = *Source::create(pcm.shape(), 0, {0.0, 0.0, 1.0 * 0.9438743}, vorn_base::ProcessSpec{48000.0});
    (void)s.detune().set(0, 20.0, 0.05, 48000.0);
    return s;
  };
  Source src = make();
  float l = 0.0f, r = 0.0f;
  for (auto _ : state) {
    // A finished source must be replaced before the next call, or the loop would time one that has
    // nothing left to play.
    if (src.finished()) {
      state.PauseTiming();
      src = make();
      state.ResumeTiming();
    }
    (void)src.process_one(pcm, l, r);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(sample_source_per_frame)->Name("sample/source_per_frame/stereo/44k1_to_48k");

// The same source 256 frames a call: the voice's block path.
void sample_source_block(benchmark::State& state) {
  const Pcm pcm = bench_pcm();
  auto make = [&] {
    Source s = *Source::create(pcm.shape(), 0, {0.0, 0.0, 1.0 * 0.9438743}, vorn_base::ProcessSpec{48000.0});
    (void)s.detune().set(0, 20.0, 0.05, 48000.0);
    return s;
  };
  Source src = make();
  std::array<float, 256> l{}, r{};
  for (auto _ : state) {
    if (src.finished()) {
      state.PauseTiming();
      src = make();
      state.ResumeTiming();
    }
    (void)src.process(pcm, l, r);
    benchmark::DoNotOptimize(l.data());
    benchmark::DoNotOptimize(r.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(l.size()));
}
BENCHMARK(sample_source_block)->Name("sample/source_block/256_frames/stereo/44k1_to_48k");

}  // namespace
