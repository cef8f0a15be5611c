/*
 * Times a biquad filter, a compressor and a strip on a fixed pseudo-random signal at 48 kHz. Each
 * benchmark builds its processor and a 4096-sample input before the timed loop, then walks the
 * input cyclically, so processor state carries over between iterations. The frame benchmarks
 * handle one frame per iteration; the block ones handle 128 and take an argument that switches
 * between the block call and a frame-by-frame loop over the same data. Items processed count
 * frames in both, which keeps their rates comparable.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/blocks/src/biquad.h"
#include "dsp/blocks/src/compressor.h"
#include "dsp/blocks/src/strip.h"

namespace {

using vorn_dsp::biquad::Biquad;
using vorn_dsp::biquad::Coefficients;
using vorn_dsp::biquad::FilterType;

// The same noise-like input every run.
std::vector<float> test_signal(std::size_t frames) {
  std::vector<float> out(frames);
  unsigned s = 1;
  for (float& v : out) {
    // Unsigned arithmetic wraps, so the sequence needs no explicit modulus and depends only on the
    // starting value 1.
    s = s * 1664525u + 1013904223u;
    // Scales the 32-bit state to 0..2, shifts it to -1..1 and halves it: the first state,
    // 1015568748, gives about 0.473 - 1 = -0.527, stored as -0.264.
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
    // The mask wraps 4095 back to 0 and works only while the signal length is a power of two; it
    // must change together with the 4096 above.
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(biquad_frame)->Name("biquad/mono_frame/48k");

void compressor_frame(benchmark::State& state) {
  // Compressing a full-scale signal, so the gain moves every frame.
  auto c = vorn_dsp::compressor::Compressor::make({-24.0f, 6.0f, 4.0f, 0.005f, 0.1f}, vorn_base::ProcessSpec{48000.0}).value();
  const std::vector<float> in = test_signal(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    // Doubling brings the left side up to about ±1; the right stays within ±0.5 and is read 7
    // samples ahead, so the two sides differ.
    const float x = in[i] * 2.0f;
    benchmark::DoNotOptimize(c.process({x, in[(i + 7) & 4095]}));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(compressor_frame)->Name("compressor/stereo_frame/48k");

// The same input a 128-frame block at a time, as a mix job runs the bus head,
// against frame by frame; range(1) picks the settings: 0 the render host's
// "suite" compressor on a signal it compresses, 1 a neutral one.
void compressor_block(benchmark::State& state) {
  const vorn_dsp::compressor::Settings settings = state.range(1) == 0
                                                      ? vorn_dsp::compressor::Settings{-14.0f, 12.0f, 2.0f, 0.025f, 0.2f}
                                                      : vorn_dsp::compressor::Settings{0.0f, 0.0f, 1.0f, 0.003f, 0.25f};
  auto c = vorn_dsp::compressor::Compressor::make(settings, vorn_base::ProcessSpec{48000.0}).value();
  const std::vector<float> in = test_signal(4096);
  const bool blocks = state.range(0) == 1;
  std::array<vorn_dsp::compressor::Frame, 128> x{};
  std::array<vorn_dsp::compressor::Frame, 128> y{};
  std::size_t i = 0;
  for (auto _ : state) {
    // The refill is inside the timed loop in both modes, so its cost is part of both figures.
    for (std::size_t f = 0; f < x.size(); ++f) x[f] = {in[(i + f) & 4095], in[(i + f + 7) & 4095]};
    if (blocks) {
      c.process_block(x, y);
    } else {
      for (std::size_t f = 0; f < x.size(); ++f) y[f] = c.process(x[f]);
    }
    benchmark::DoNotOptimize(y.data());
    // Together with the escaped pointer above, this makes the compiler treat y as read, so the
    // writes to it cannot be dropped.
    benchmark::ClobberMemory();
    // Steps 0, 128, ... 3968, then back to 0: the input repeats after 32 blocks.
    i = (i + x.size()) & 4095;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * x.size()));
}
BENCHMARK(compressor_block)
    ->Name("compressor/block/48k/128_frames")
    ->ArgNames({"block", "neutral"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

vorn_dsp::strip::Layout strip_layout() {
  using vorn_dsp::strip::Band;
  return {{Band{120.0, 0.7, FilterType::Lowshelf}, Band{1000.0, 1.0, FilterType::Peaking},
           Band{6000.0, 0.7, FilterType::Highshelf}},
          true};
}

void strip_frame_settled(benchmark::State& state) {
  auto s = vorn_dsp::strip::Strip::new_at(strip_layout(), {0.8, -0.3, 2.0, -3.0, 1.5}, 0, vorn_base::ProcessSpec{48000.0}).value();
  const std::vector<float> in = test_signal(4096);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.process({in[i], in[(i + 7) & 4095]}));
    i = (i + 1) & 4095;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(strip_frame_settled)->Name("strip/stereo_frame_settled/48k");

// The same strip and input a 128-frame block at a time, as a mix job runs it;
// frame by frame beside it is the peer.
void strip_block_settled(benchmark::State& state) {
  auto s = vorn_dsp::strip::Strip::new_at(strip_layout(), {0.8, -0.3, 2.0, -3.0, 1.5}, 0, vorn_base::ProcessSpec{48000.0}).value();
  const std::vector<float> in = test_signal(4096);
  const bool blocks = state.range(0) == 1;
  std::array<vorn_dsp::strip::Frame, 128> io{};
  std::size_t i = 0;
  for (auto _ : state) {
    // The strip overwrites io in place, so it is refilled every iteration; otherwise each block
    // would process the previous output.
    for (std::size_t f = 0; f < io.size(); ++f) io[f] = {in[(i + f) & 4095], in[(i + f + 7) & 4095]};
    if (blocks) {
      s.process_block(io);
    } else {
      for (auto& f : io) f = s.process(f);
    }
    benchmark::DoNotOptimize(io.data());
    benchmark::ClobberMemory();
    i = (i + io.size()) & 4095;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * io.size()));
}
BENCHMARK(strip_block_settled)->Name("strip/block_settled/48k/128_frames")->ArgName("block")->Arg(0)->Arg(1);

// A band gain and the pan re-aimed every 4800 frames: coefficients are
// redesigned on every frame of the glides.
void strip_frame_gliding(benchmark::State& state) {
  auto s = vorn_dsp::strip::Strip::new_at(strip_layout(), {0.8, -0.3, 2.0, -3.0, 1.5}, 0, vorn_base::ProcessSpec{48000.0}).value();
  const std::vector<float> in = test_signal(4096);
  std::size_t i = 0;
  // Counts frames without wrapping; i returns to 0 after 4096 and could never mark off 4800.
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (n % 4800 == 0) {
      // Alternates the direction: frame 0 aims up, 4800 down, 9600 up again, so each new target
      // differs from the last and there is a distance to glide.
      const bool up = (n / 4800) % 2 == 0;
      s.apply_target(3, up ? 6.0 : -6.0, 0.05);
      s.apply_target(1, up ? 0.5 : -0.5, 0.05);
    }
    benchmark::DoNotOptimize(s.process({in[i], in[(i + 7) & 4095]}));
    i = (i + 1) & 4095;
    ++n;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(strip_frame_gliding)->Name("strip/stereo_frame_gliding/48k");

}  // namespace
