// The chain compressor a frame at a time against its block path, at 48 kHz in
// 256-frame blocks over the shared block input (a tone that keeps it
// compressing): the piano's glue (RMS, soft knee, its own input as key), a
// peak detector with a hard knee, and a track key through the key's filters.
// Items are frames.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

#include "bench/chain_block_input.h"
#include "dsp/chain/src/dynamics_compressor.h"

namespace {

namespace dyn = vorn_dsp::chain::dynamics;
constexpr double rate = 48000.0;
constexpr std::size_t block = 256;

struct Setup {
  dyn::KeySource key;
  std::uint8_t detector;
  std::vector<double> values;  // the eleven rows
};

const Setup glue{dyn::KeySource::own(), dyn::detector_rms, {-15.6, 2.1, 8, 0.02, 0.25, 1, 60, 0, 20000, 0.12, 0}};
const Setup peak{dyn::KeySource::own(), dyn::detector_peak, {-24, 6, 0, 0.001, 0.05, 3, 12, 0, 20000, 0.12, 0}};
const Setup track{dyn::KeySource::track_key(0), dyn::detector_rms, {-20, 4, 6, 0.005, 0.1, 0, 24, 80, 8000, 0.12, 3}};

template <bool Blocks>
void run(benchmark::State& state, const Setup& setup) {
  dyn::Compressor c(setup.values, setup.key, setup.detector, vorn_base::ProcessSpec{rate});
  const auto& in = vorn_bench::block_input();
  std::vector<float> left(block), right(block);
  // The track key is the input a quarter-period on.
  std::vector<std::array<vorn_base::Frame, 1>> tracks(vorn_bench::block_input_frames);
  std::vector<dyn::KeyInputs> keys(vorn_bench::block_input_frames);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& f = in[(i + 55) & (vorn_bench::block_input_frames - 1)];
    tracks[i][0] = {f[0], f[1]};
    keys[i] = {tracks[i], 0.0f, 0.0f};
  }
  std::size_t at = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < block; ++i) {
      left[i] = in[at + i][0];
      right[i] = in[at + i][1];
    }
    if constexpr (Blocks) {
      benchmark::DoNotOptimize(c.process(std::span(left), std::span(right), dyn::KeyFeed{keys.data() + at, 1}));
    } else {
      for (std::size_t i = 0; i < block; ++i) c.process(left[i], right[i], keys[at + i]);
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    at = (at + block) & (vorn_bench::block_input_frames - 1);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

void frames(benchmark::State& state, const Setup& setup) { run<false>(state, setup); }
void blocks(benchmark::State& state, const Setup& setup) { run<true>(state, setup); }

#define DYNAMICS_BENCH(label, setup)                                                          \
  BENCHMARK_CAPTURE(frames, label, setup)->Name("dynamics/compressor_" #label "/frames/48k"); \
  BENCHMARK_CAPTURE(blocks, label, setup)->Name("dynamics/compressor_" #label "/block/48k")

DYNAMICS_BENCH(glue, glue);
DYNAMICS_BENCH(peak, peak);
DYNAMICS_BENCH(track_key, track);

}  // namespace
