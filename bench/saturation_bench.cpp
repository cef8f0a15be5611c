// The saturation block a frame at a time against its block path, at 48 kHz
// in 256-frame blocks over the shared block input, with the piano's tape
// drive (2x) and the other curves at their oversamplings. Items are frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "bench/chain_block_input.h"
#include "dsp/chain/src/saturation.h"

namespace {

namespace sat = vorn_dsp::chain::saturation;
constexpr double rate = 48000.0;
constexpr std::size_t block = 256;

struct Setup {
  std::uint32_t oversampling;
  std::uint32_t curve;
  std::vector<double> values;  // drive_db, bias, tone, output_db, mix
};

const Setup piano{2, sat::curve_tape, {2.8, 0.02, 14400, -1.6, 1}};
const Setup tape_1x{1, sat::curve_tape, {9, 0.1, 12000, 0, 1}};
const Setup tube_2x{2, sat::curve_tube, {9, 0.1, 12000, 0, 1}};
const Setup transformer_4x{4, sat::curve_transformer, {9, 0.1, 12000, 0, 1}};

template <bool Blocks>
void run(benchmark::State& state, const Setup& setup) {
  sat::Saturation s(setup.values, setup.oversampling, setup.curve, vorn_base::ProcessSpec{rate});
  const auto& in = vorn_bench::block_input();
  std::vector<float> left(block), right(block);
  std::size_t at = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < block; ++i) {
      left[i] = in[at + i][0];
      right[i] = in[at + i][1];
    }
    if constexpr (Blocks) {
      benchmark::DoNotOptimize(s.process(std::span(left), std::span(right)));
    } else {
      for (std::size_t i = 0; i < block; ++i) s.process(left[i], right[i]);
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::DoNotOptimize(right.data());
    at = (at + block) & (vorn_bench::block_input_frames - 1);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

void frames(benchmark::State& state, const Setup& setup) { run<false>(state, setup); }
void blocks(benchmark::State& state, const Setup& setup) { run<true>(state, setup); }

#define SATURATION_BENCH(label, setup)                                                   \
  BENCHMARK_CAPTURE(frames, label, setup)->Name("saturation/" #label "/frames/48k"); \
  BENCHMARK_CAPTURE(blocks, label, setup)->Name("saturation/" #label "/block/48k")

SATURATION_BENCH(piano_tape_2x, piano);
SATURATION_BENCH(tape_1x, tape_1x);
SATURATION_BENCH(tube_2x, tube_2x);
SATURATION_BENCH(transformer_4x, transformer_4x);

}  // namespace
