// The piano's track chain a 256-frame block at a time at 48 kHz: its tone eq,
// tape drive and RMS glue compressor (the attitude field) and its room reverb
// (the environment field), with the instrument's default macros, over struck
// and decaying tones that swing above and below the compressor's knee. Items
// are frames. `render_bits` folds four seconds of a fresh chain's output into
// one FNV-1a figure, so that a change that moves one bit shows beside the time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "base/src/frame.h"
#include "dsp/chain/src/chain.h"

namespace {

using namespace vorn_dsp::chain;
using vorn_base::Frame;

constexpr double rate = 48000.0;
constexpr std::size_t block = 256;
constexpr std::size_t input_frames = 4 * 48000;

BlockSpec block_of(Kind kind, Field field, std::vector<std::pair<std::string_view, double>> values,
               std::optional<std::size_t> band_of_first = std::nullopt) {
  BlockSpec s = BlockSpec::make(std::move(kind), field);
  std::size_t i = 0;
  for (const auto& [name, v] : values) {
    const std::optional<std::size_t> band = band_of_first ? std::optional<std::size_t>(*band_of_first + i / 3) : std::nullopt;
    auto next = BlockSpec::with(std::move(s), name, band, v);
    if (!next) {
      std::fprintf(stderr, "chain piano bench: no row %.*s\n", static_cast<int>(name.size()), name.data());
      std::abort();
    }
    s = std::move(*next);
    ++i;
  }
  return s;
}

// pad_x 0.6, pad_y 0.4, k1 0.2, k2 0.3, k3 0.3.
BlockSpec tone() {
  return block_of(Kind::Eq{{EqBand{2, 12}, EqBand{3, 12}}}, Field::Attitude,
              {{"frequency", 180}, {"q", 0.7}, {"gain_db", 0.2}, {"frequency", 3500}, {"q", 0.7}, {"gain_db", -0.6}},
              0);
}
BlockSpec drive() {
  return block_of(Kind::Saturation{2, 0}, Field::Attitude,
              {{"drive_db", 2.8}, {"bias", 0.02}, {"tone", 14400}, {"output_db", -1.6}});
}
BlockSpec glue() {
  return block_of(Kind::Compressor{dynamics::KeySource::own(), 1}, Field::Attitude,
              {{"threshold_db", -15.6}, {"ratio", 2.1}, {"knee_db", 8}, {"attack", 0.02}, {"release", 0.25},
               {"makeup_db", 1}});
}
BlockSpec room() {
  return block_of(Kind::Reverb{}, Field::Environment,
              {{"size", 0.44},
               {"decay", 1.7},
               {"predelay", 0.0144},
               {"damping", 0.45},
               {"damping_hz", 7600},
               {"diffusion", 0.8},
               {"modulation", 0.15},
               {"width", 1},
               {"early", 0.15},
               {"low_cut", 120},
               {"high_cut", 12000},
               {"mix", 0.17}});
}

Chain prepared(std::vector<BlockSpec> blocks) {
  auto c = Chain::prepare(ChainSpec{std::move(blocks), 7}, {rate});
  if (!c) {
    std::fprintf(stderr, "chain piano bench: %s\n", message(c.error()).c_str());
    std::abort();
  }
  return std::move(*c);
}

// A note struck every 0.4 s, each decaying over about a second, at levels
// from soft to loud.
const std::vector<Frame>& input() {
  static const std::vector<Frame> frames = [] {
    std::vector<Frame> f(input_frames);
    constexpr std::size_t period = 19200;
    constexpr double pitches[] = {220.0, 330.0, 261.6, 392.0, 174.6};
    constexpr double levels[] = {0.5, 0.12, 0.9, 0.03, 0.3};
    for (std::size_t i = 0; i < f.size(); ++i) {
      const std::size_t note = i / period;
      const double t = static_cast<double>(i % period) / rate;
      const double a = levels[note % 5] * std::exp(-3.0 * t);
      const double w = 2.0 * std::numbers::pi * pitches[note % 5] * t;
      const double s = a * (std::sin(w) + 0.3 * std::sin(3.01 * w));
      f[i] = {static_cast<float>(s), static_cast<float>(0.8 * s)};
    }
    return f;
  }();
  return frames;
}

std::uint64_t digest(std::vector<BlockSpec> blocks) {
  Chain chain = prepared(std::move(blocks));
  const std::vector<Frame>& in = input();
  std::vector<Frame> io(block);
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t first = 0; first + block <= in.size(); first += block) {
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(first), block, io.begin());
    chain.process_block(io);
    for (const Frame& f : io) {
      for (float v : {f.left, f.right}) {
        h ^= std::bit_cast<std::uint32_t>(v);
        h *= 1099511628211ull;
      }
    }
  }
  return h;
}

void run(benchmark::State& state, std::vector<BlockSpec> (*blocks)()) {
  Chain chain = prepared(blocks());
  const std::vector<Frame>& in = input();
  std::vector<Frame> io(block);
  std::size_t first = 0;
  for (auto _ : state) {
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(first), block, io.begin());
    first = first + 2 * block <= in.size() ? first + block : 0;
    chain.process_block(io);
    benchmark::DoNotOptimize(io.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block));
  // The low 32 bits keep the figure exact in a double.
  state.counters["render_bits"] = static_cast<double>(digest(blocks()) & 0xffffffffu);
}

std::vector<BlockSpec> whole() { return {tone(), drive(), glue(), room()}; }
std::vector<BlockSpec> tone_only() { return {tone()}; }
std::vector<BlockSpec> glue_only() { return {glue()}; }
std::vector<BlockSpec> room_only() { return {room()}; }

BENCHMARK_CAPTURE(run, whole, whole)->Name("chain_piano/bus_chain/256_frame_block/48k");
BENCHMARK_CAPTURE(run, tone, tone_only)->Name("chain_piano/tone_eq/256_frame_block/48k");
BENCHMARK_CAPTURE(run, glue, glue_only)->Name("chain_piano/glue_compressor/256_frame_block/48k");
BENCHMARK_CAPTURE(run, room, room_only)->Name("chain_piano/room_reverb/256_frame_block/48k");

}  // namespace
