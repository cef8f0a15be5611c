// The bus compressor as an instrument's bus head runs it: the render host's
// "suite" settings, 128-frame blocks at 48 kHz, over struck notes that decay
// from above the knee through it to below the threshold, and over the same
// notes at a level that stays under the threshold (a gain of 1 with the warped
// gain still gliding). Items are frames; `render_bits` folds the whole output
// and the meter into one FNV-1a figure, so that a change that moves one bit
// shows beside the time.
#include <benchmark/benchmark.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dsp/blocks/src/compressor.h"

namespace {

using vorn_dsp::compressor::Compressor;
using vorn_dsp::compressor::Frame;
using vorn_dsp::compressor::Settings;

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;
constexpr std::size_t input_frames = 4 * 48000;
constexpr Settings suite{-14.0f, 12.0f, 2.0f, 0.025f, 0.2f};

// A note every 0.3 s, each a few partials decaying over about a second.
std::vector<Frame> notes(double peak) {
  std::vector<Frame> out(input_frames);
  for (std::size_t n = 0; n < input_frames; ++n) {
    double l = 0.0;
    double r = 0.0;
    for (std::size_t k = 0; k < 4 && k <= n / 14400; ++k) {
      const std::size_t note = n / 14400 - k;
      const double t = static_cast<double>(n - note * 14400) / rate;
      const double f = 220.0 * (1.0 + 0.25 * static_cast<double>(note % 5));
      const double env = std::exp(-3.0 * t);
      l += env * (std::sin(2.0 * 3.141592653589793 * f * t) + 0.3 * std::sin(6.0 * 3.141592653589793 * f * t));
      r += env * (std::sin(2.0 * 3.141592653589793 * f * t + 0.4) + 0.2 * std::sin(4.0 * 3.141592653589793 * f * t));
    }
    out[n] = {static_cast<float>(peak * l / 3.0), static_cast<float>(peak * r / 3.0)};
  }
  return out;
}

std::uint64_t fold(std::uint64_t h, std::uint64_t v) { return (h ^ v) * 0x100000001b3ull; }

void run(benchmark::State& state, double peak) {
  const std::vector<Frame> in = notes(peak);
  std::uint64_t bits = 0xcbf29ce484222325ull;
  {
    auto c = Compressor::make(suite, vorn_base::ProcessSpec{rate}).value();
    std::array<Frame, block> y{};
    for (std::size_t i = 0; i < input_frames; i += block) {
      c.process_block(std::span(in).subspan(i, block), y);
      for (const Frame& f : y) bits = fold(bits, std::bit_cast<std::uint64_t>(f));
      bits = fold(bits, std::bit_cast<std::uint32_t>(c.reduction_db()));
    }
  }
  auto c = Compressor::make(suite, vorn_base::ProcessSpec{rate}).value();
  std::array<Frame, block> y{};
  std::size_t i = 0;
  for (auto _ : state) {
    c.process_block(std::span(in).subspan(i, block), y);
    benchmark::DoNotOptimize(y.data());
    benchmark::ClobberMemory();
    i = (i + block) % input_frames;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
  state.counters["render_bits"] = static_cast<double>(bits & 0xffffffffu);
}

BENCHMARK_CAPTURE(run, notes_through_knee, 1.6)->Name("compressor/suite/notes_through_knee/128_frames/48k");
BENCHMARK_CAPTURE(run, notes_under_threshold, 0.12)->Name("compressor/suite/notes_under_threshold/128_frames/48k");

}  // namespace
