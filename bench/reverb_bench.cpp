// The network reverb alone through its block path at 48 kHz: the piano's room
// at its default macros, the same without modulation, and the default room,
// over struck decaying tones, in blocks of 256, 77 and 16 frames, each beside
// the former code the tests keep as their reference: run for run in the same
// binary (`…/former`), and block for block (`…/paired`). Items are frames.
// `render_bits` folds two seconds of a fresh reverb's output into one FNV-1a
// figure, so that a change that moves one bit shows beside the time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "dsp/chain/src/reverb.h"
// The former reverb, compiled here rather than linked from the tests.
#include "dsp/chain/tests/reverb_reference.cpp"

namespace {

using vorn_dsp::chain::reverb::Reverb;
using Former = vorn_test::reverb_reference::Reverb;

constexpr double rate = 48000.0;
constexpr std::size_t input_frames = 2 * 48000;

// size, decay, predelay, damping, damping_hz, diffusion, modulation, width,
// early, low_cut, high_cut, mono_below, bass_ratio, mix
const std::vector<double> piano_room{0.44, 1.7, 0.0144, 0.45, 7600, 0.8, 0.15, 1, 0.15, 120, 12000, 20, 1, 0.17};
const std::vector<double> still_room{0.44, 1.7, 0.0144, 0.45, 7600, 0.8, 0.0, 1, 0.15, 120, 12000, 20, 1, 0.17};
const std::vector<double> default_room{0.5, 1.8, 0.02, 0.4, 4500, 0.7, 0.3, 1, 0.3, 80, 12000, 20, 1, 0.25};

// A note struck every 0.4 s, each decaying over about a second.
struct Input {
  std::vector<float> left, right;
};
const Input& input() {
  static const Input in = [] {
    Input f{std::vector<float>(input_frames), std::vector<float>(input_frames)};
    constexpr std::size_t period = 19200;
    constexpr double pitches[] = {220.0, 330.0, 261.6, 392.0, 174.6};
    constexpr double levels[] = {0.5, 0.12, 0.9, 0.03, 0.3};
    for (std::size_t i = 0; i < input_frames; ++i) {
      const std::size_t note = i / period;
      const double t = static_cast<double>(i % period) / rate;
      const double a = levels[note % 5] * std::exp(-3.0 * t);
      const double w = 2.0 * std::numbers::pi * pitches[note % 5] * t;
      const double s = a * (std::sin(w) + 0.3 * std::sin(3.01 * w));
      f.left[i] = static_cast<float>(s);
      f.right[i] = static_cast<float>(0.8 * s);
    }
    return f;
  }();
  return in;
}

template <typename R>
std::uint64_t digest(const std::vector<double>& values, std::size_t block) {
  R r(values, 7, rate);
  const Input& in = input();
  std::vector<float> l = in.left, rr = in.right;
  for (std::size_t i = 0; i < input_frames; i += block) {
    const std::size_t n = std::min(block, input_frames - i);
    (void)r.process(std::span(l).subspan(i, n), std::span(rr).subspan(i, n));
  }
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < input_frames; ++i) {
    for (float v : {l[i], rr[i]}) {
      h ^= std::bit_cast<std::uint32_t>(v);
      h *= 1099511628211ull;
    }
  }
  return h;
}

template <typename R>
void run(benchmark::State& state, const std::vector<double>* values, std::size_t block) {
  R r(*values, 7, rate);
  const Input& in = input();
  std::vector<float> l(block), rr(block);
  std::size_t first = 0;
  for (auto _ : state) {
    std::copy_n(in.left.begin() + static_cast<std::ptrdiff_t>(first), block, l.begin());
    std::copy_n(in.right.begin() + static_cast<std::ptrdiff_t>(first), block, rr.begin());
    first = first + 2 * block <= input_frames ? first + block : 0;
    benchmark::DoNotOptimize(r.process(std::span(l), std::span(rr)));
    benchmark::DoNotOptimize(l.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block));
  // The low 32 bits keep the figure exact in a double.
  state.counters["render_bits"] = static_cast<double>(digest<R>(*values, block) & 0xffffffffu);
}

void now(benchmark::State& state, const std::vector<double>* values, std::size_t block) { run<Reverb>(state, values, block); }
void former(benchmark::State& state, const std::vector<double>* values, std::size_t block) { run<Former>(state, values, block); }

// Both codes a block each in turn, timed apiece, so that a busy machine
// slows both alike: "now_over_former" is the ratio of their summed times.
void paired(benchmark::State& state, const std::vector<double>* values, std::size_t block) {
  Reverb r(*values, 7, rate);
  Former f(*values, 7, rate);
  const Input& in = input();
  std::vector<float> l(block), rr(block);
  std::size_t first = 0;
  double ours = 0.0, theirs = 0.0;
  auto timed = [&](auto& reverb) {
    std::copy_n(in.left.begin() + static_cast<std::ptrdiff_t>(first), block, l.begin());
    std::copy_n(in.right.begin() + static_cast<std::ptrdiff_t>(first), block, rr.begin());
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(reverb.process(std::span(l), std::span(rr)));
    benchmark::DoNotOptimize(l.data());
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    ours += timed(r);
    theirs += timed(f);
    first = first + 2 * block <= input_frames ? first + block : 0;
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block));
  state.counters["now_over_former"] = ours / theirs;
  state.counters["now_ns"] = 1e9 * ours / static_cast<double>(state.iterations());
}

BENCHMARK_CAPTURE(paired, piano_256, &piano_room, 256)->Name("reverb/piano_room/256_frame_block/48k/paired");
BENCHMARK_CAPTURE(paired, piano_77, &piano_room, 77)->Name("reverb/piano_room/77_frame_block/48k/paired");
BENCHMARK_CAPTURE(paired, piano_16, &piano_room, 16)->Name("reverb/piano_room/16_frame_block/48k/paired");
BENCHMARK_CAPTURE(now, piano_256, &piano_room, 256)->Name("reverb/piano_room/256_frame_block/48k");
BENCHMARK_CAPTURE(former, piano_256, &piano_room, 256)->Name("reverb/piano_room/256_frame_block/48k/former");
BENCHMARK_CAPTURE(now, piano_77, &piano_room, 77)->Name("reverb/piano_room/77_frame_block/48k");
BENCHMARK_CAPTURE(former, piano_77, &piano_room, 77)->Name("reverb/piano_room/77_frame_block/48k/former");
BENCHMARK_CAPTURE(now, piano_16, &piano_room, 16)->Name("reverb/piano_room/16_frame_block/48k");
BENCHMARK_CAPTURE(former, piano_16, &piano_room, 16)->Name("reverb/piano_room/16_frame_block/48k/former");
BENCHMARK_CAPTURE(now, still_256, &still_room, 256)->Name("reverb/piano_room_unmodulated/256_frame_block/48k");
BENCHMARK_CAPTURE(former, still_256, &still_room, 256)->Name("reverb/piano_room_unmodulated/256_frame_block/48k/former");
BENCHMARK_CAPTURE(now, default_256, &default_room, 256)->Name("reverb/default_room/256_frame_block/48k");
BENCHMARK_CAPTURE(former, default_256, &default_room, 256)->Name("reverb/default_room/256_frame_block/48k/former");

}  // namespace
