/*
 * Measures waveshaper throughput for single samples, stereo frames and whole blocks, drawing on
 * one fixed sine. Kernels, curves and input are prepared before the timed loop, and shaper state
 * carries over between iterations, so each call continues a running stream. The read position
 * wraps at the end of the input, and rates are reported per frame, or per sum in the run that
 * times the sums alone.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <span>
#include <vector>

#include "dsp/chain/src/saturation.h"
#include "dsp/blocks/src/waveshaper.h"
#include "dsp/blocks/src/wide_sums.h"

namespace {

namespace ws = vorn_dsp::waveshaper;

// A fixed loud input so the curve's soft region is exercised.
std::vector<float> input() {
  // The length must stay a power of two, because the callers wrap their index with a mask of size
  // minus one: 4095 + 1 = 4096, and 4096 & 4095 = 0.
  std::vector<float> v(4096);
  // Peaks at 1.2 with a period of about 483 samples, so the buffer holds roughly eight and a half
  // cycles and the wrap back to the start is a small jump in the signal.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(1.2 * std::sin(0.013 * static_cast<double>(i)));
  return v;
}

void shaper2x_per_frame(benchmark::State& state) {
  const auto kernel = ws::Kernel2x::create();
  const auto tape = ws::Curve::tape();
  const auto in = input();
  ws::Shaper2x s;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.process(kernel, tape, in[i]));
    i = (i + 1) & (in.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(shaper2x_per_frame)->Name("waveshaper/shaper2x_frame/tape");

void shaper2x_stereo_frame(benchmark::State& state) {
  const auto kernel = ws::Kernel2x::create();
  const auto tape = ws::Curve::tape();
  const auto in = input();
  std::array<ws::Shaper2x, 2> pair{};
  std::size_t i = 0;
  for (auto _ : state) {
    // The right channel is the left one negated, so both reach the same magnitudes while each
    // shaper keeps its own history.
    benchmark::DoNotOptimize(ws::Shaper2x::process_pair(pair, kernel, tape, {in[i], -in[i]}));
    i = (i + 1) & (in.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(shaper2x_stereo_frame)->Name("waveshaper/shaper2x_stereo_frame/tape");

// The block form over blocks of range(0) frames, in place, as the saturation
// block runs it; items are stereo frames. Portable: the frame-by-frame form
// that machines without AVX-512 or AVX2 take.
template <bool Portable>
void shaper2x_stereo_block(benchmark::State& state) {
  const auto kernel = ws::Kernel2x::create();
  const auto tape = ws::Curve::tape();
  // The lambda captures nothing and receives its curve through the untyped pointer, so tape has to
  // outlive shape and must really be a Curve for the cast to hold.
  const ws::Shaper2x::ShapeBlock shape{[](const void* curve, const float* in, float* out, std::size_t n) noexcept {
                                         const auto* c = static_cast<const ws::Curve*>(curve);
                                         for (std::size_t i = 0; i < n; ++i) out[i] = c->process(in[i]);
                                       },
                                       &tape};
  const auto in = input();
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<float> l(n), r(n);
  std::array<ws::Shaper2x, 2> pair{};
  const std::array<float*, 2> io{l.data(), r.data()};
  std::size_t at = 0;
  for (auto _ : state) {
    // Shaping in place overwrites l and r, so they are refilled before each block. The refill is
    // inside the timed loop and adds the same work to both the portable and the default form.
    for (std::size_t i = 0; i < n; ++i) {
      // The mask is applied to each sample, so a block may run over the end of the input and this
      // loop works for any block length.
      l[i] = in[(at + i) & (in.size() - 1)];
      r[i] = -l[i];
    }
    at = (at + n) & (in.size() - 1);
    if constexpr (Portable) {
      ws::Shaper2x::process_pair_block_portable(pair, kernel, shape, io.data(), io.data(), n);
    } else {
      ws::Shaper2x::process_pair_block(pair, kernel, shape, io.data(), io.data(), n);
    }
    // Exposing the pointer and then clobbering memory makes the compiler treat the shaped samples
    // as read, so the stores can't be dropped.
    benchmark::DoNotOptimize(l.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(shaper2x_stereo_block<false>)->Name("waveshaper/shaper2x_stereo_block/tape")->Arg(128);
BENCHMARK(shaper2x_stereo_block<true>)->Name("waveshaper/shaper2x_stereo_block/tape/portable")->Arg(128);

void shaper4x_per_frame(benchmark::State& state) {
  const auto kernel = ws::Kernel2x::create();
  const auto guard = ws::Curve::output_guard();
  const auto in = input();
  ws::Shaper4x s;
  std::size_t i = 0;
  for (auto _ : state) {
    // The 4x shaper takes the curve before the kernel, the reverse of the 2x shaper's order.
    benchmark::DoNotOptimize(s.process(guard, kernel, in[i]));
    i = (i + 1) & (in.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(shaper4x_per_frame)->Name("waveshaper/shaper4x_frame/output_guard");

void shaper4x_stereo_frame(benchmark::State& state) {
  const auto kernel = ws::Kernel2x::create();
  const auto guard = ws::Curve::output_guard();
  const auto in = input();
  std::array<ws::Shaper4x, 2> pair{};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ws::Shaper4x::process_pair(pair, guard, kernel, {in[i], -in[i]}));
    i = (i + 1) & (in.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(shaper4x_stereo_frame)->Name("waveshaper/shaper4x_stereo_frame/output_guard");

// The output guard over a block of frames, paired in one run: the block form
// against as many frame calls, on the same input. Items are stereo frames.
std::vector<ws::Frame> stereo_input() {
  const auto in = input();
  std::vector<ws::Frame> v(in.size());
  // The right channel is inverted, scaled to a peak of 0.96 and read 517 samples ahead, so the two
  // channels differ in level and phase and a paired run can't profit from equal data.
  for (std::size_t i = 0; i < in.size(); ++i) v[i] = {in[i], -0.8f * in[(i + 517) & (in.size() - 1)]};
  return v;
}

void shaper4x_stereo_block_frames(benchmark::State& state) {
  const auto kernel = ws::Kernel2x::create();
  const auto guard = ws::Curve::output_guard();
  const auto in = stereo_input();
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<ws::Frame> out(n);
  std::array<ws::Shaper4x, 2> pair{};
  std::size_t at = 0;
  for (auto _ : state) {
    // There is no mask on the index here, so the block length must divide 4096. With n = 256 the
    // last start is 3840 and the last sample read is 4095, after which the position wraps to 0.
    for (std::size_t i = 0; i < n; ++i) out[i] = ws::Shaper4x::process_pair(pair, guard, kernel, in[at + i]);
    benchmark::DoNotOptimize(out.data());
    at = (at + n) & (in.size() - 1);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(shaper4x_stereo_block_frames)
    ->Name("waveshaper/shaper4x_stereo_block/output_guard/frame_calls")
    ->Arg(32)
    ->Arg(128)
    ->Arg(256);

void shaper4x_stereo_block(benchmark::State& state) {
  const auto kernel = ws::Kernel2x::create();
  const auto guard = ws::Curve::output_guard();
  const auto in = stereo_input();
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<ws::Frame> out(n);
  std::array<ws::Shaper4x, 2> pair{};
  std::size_t at = 0;
  for (auto _ : state) {
    // The span needs n contiguous frames from the current position, which holds only while n
    // divides the input length, as 32, 128 and 256 do. Position and arguments match the frame-call
    // run, so the two results can be compared directly.
    ws::Shaper4x::process_pair(pair, guard, kernel, std::span<const ws::Frame>(in.data() + at, n), out);
    benchmark::DoNotOptimize(out.data());
    at = (at + n) & (in.size() - 1);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(shaper4x_stereo_block)
    ->Name("waveshaper/shaper4x_stereo_block/output_guard/block")
    ->Arg(32)
    ->Arg(128)
    ->Arg(256);

// The same at a mix's usual level, below the guard's knee at 0.7, where its
// curve is a straight line.
void shaper4x_stereo_block_quiet(benchmark::State& state) {
  const auto kernel = ws::Kernel2x::create();
  const auto guard = ws::Curve::output_guard();
  auto in = stereo_input();
  // Scaling by 0.45 brings the left peak from 1.2 down to 0.54 and the right from 0.96 to 0.432,
  // so the input samples stay under the knee. It happens before timing starts.
  for (auto& f : in) f = {0.45f * f[0], 0.45f * f[1]};
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<ws::Frame> out(n);
  std::array<ws::Shaper4x, 2> pair{};
  std::size_t at = 0;
  for (auto _ : state) {
    ws::Shaper4x::process_pair(pair, guard, kernel, std::span<const ws::Frame>(in.data() + at, n), out);
    benchmark::DoNotOptimize(out.data());
    at = (at + n) & (in.size() - 1);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Uses 128 frames so that it lines up with the same size in the louder block run.
BENCHMARK(shaper4x_stereo_block_quiet)->Name("waveshaper/shaper4x_stereo_block/output_guard/quiet")->Arg(128);

#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
// The block forms' windowed sums alone, on streams already in the cache:
// items are 128-tap sums (sixteen eight-lane or thirty-two four-lane fused
// steps each), in the form this machine picks.
void wide_sums(benchmark::State& state) {
  // This check comes before the wide kernel is touched. SkipWithError only marks the run as
  // failed, so the return is needed to keep the rest from executing.
  if (!ws::wide_sums_supported()) {
    state.SkipWithError("neither AVX-512 nor AVX2 with FMA");
    return;
  }
  const auto kernel = ws::Kernel2x::create();
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto in = input();
  // Aligned to 64 bytes, the width of an AVX-512 register. The extra elements leave room beyond
  // the window and the largest block registered below, so a larger Arg means checking this size
  // and that of out.
  alignas(64) std::array<double, ws::taps + 256 + 64> stream{};
  // Reads one input sample per stream element, so the stream may not grow beyond the 4096 samples
  // that input() returns.
  for (std::size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<double>(in[i]);
  alignas(64) std::array<float, 256 + 32> out{};
  const auto* run = reinterpret_cast<const double*>(&kernel.wide->interpolation);
  for (auto _ : state) {
    ws::wide_sums_run(stream.data(), n, run, out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(wide_sums)->Name("waveshaper/wide_sums_run")->Arg(64)->Arg(128);
#endif

// The saturation block's table-driven copy of the 4x shaper.
void table4x_per_frame(benchmark::State& state) {
  namespace sat = vorn_dsp::chain::saturation;
  const auto kernel = ws::Kernel2x::create();
  // Built once ahead of the loop, so the figure covers lookups and filtering but not the making of
  // the table.
  const auto table = sat::table(sat::curve_tape);
  const auto in = input();
  sat::TableShaper4x s;
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.process(table, kernel, in[i]));
    i = (i + 1) & (in.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(table4x_per_frame)->Name("waveshaper/table_shaper4x_frame/tape");

}  // namespace
