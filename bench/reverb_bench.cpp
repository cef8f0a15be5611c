// The network reverb alone through its block path at 48 kHz: the piano's room
// at its default macros, the same without modulation, and the default room,
// over struck decaying tones, in blocks of 256, 77 and 16 frames. Items are
// frames.
// `render_bits` folds two seconds of a fresh reverb's output into one FNV-1a
// figure, so that a change that moves one bit shows beside the time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "dsp/chain/src/reverb.h"

namespace {

using vorn_dsp::chain::reverb::Reverb;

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

std::uint64_t digest(const std::vector<double>& values, std::size_t block) {
  Reverb r(values, 7, vorn_base::ProcessSpec{rate});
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

void run(benchmark::State& state, const std::vector<double>* values, std::size_t block) {
  Reverb r(*values, 7, vorn_base::ProcessSpec{rate});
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
  state.counters["render_bits"] = static_cast<double>(digest(*values, block) & 0xffffffffu);
}


BENCHMARK_CAPTURE(run, piano_256, &piano_room, 256)->Name("reverb/piano_room/256_frame_block/48k");
BENCHMARK_CAPTURE(run, piano_77, &piano_room, 77)->Name("reverb/piano_room/77_frame_block/48k");
BENCHMARK_CAPTURE(run, piano_16, &piano_room, 16)->Name("reverb/piano_room/16_frame_block/48k");
BENCHMARK_CAPTURE(run, still_256, &still_room, 256)->Name("reverb/piano_room_unmodulated/256_frame_block/48k");
BENCHMARK_CAPTURE(run, default_256, &default_room, 256)->Name("reverb/default_room/256_frame_block/48k");

}  // namespace
