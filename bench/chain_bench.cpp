#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "dsp/chain/src/chain.h"

namespace {

using namespace vorn_dsp::chain;

// One configuration of every kind whose block is built (kinds still pending are left out).
std::vector<BlockSpec> built_blocks() {
  const std::vector<Kind> kinds{
      Kind::Eq{{EqBand{4, 12}, EqBand{2, 12}, EqBand{0, 24}}},
      Kind::DynamicEq{dynamics::KeySource::own(), {DynamicBand{}, DynamicBand{1, 1}}},
      Kind::Compressor{dynamics::KeySource::own(), 0},
      Kind::Limiter{},
      Kind::Saturation{2, 0},
      Kind::NoiseFloor{},
      Kind::Gain{},
      Kind::EnvelopeFilter{},
      Kind::Drawbars{},
      Kind::Transient{},
      Kind::Amp{},
      Kind::Crush{},
  };
  std::vector<BlockSpec> out;
  for (const Kind& k : kinds) {
    BlockSpec s = BlockSpec::make(k, Field::Attitude);
    auto probe = Chain::prepare(ChainSpec{{s}, 1}, 48000.0);
    if (probe && !probe->slots()[0].block.pending()) out.push_back(std::move(s));
  }
  return out;
}

Chain prepared(std::vector<BlockSpec> blocks) {
  auto c = Chain::prepare(ChainSpec{std::move(blocks), 7}, 48000.0);
  if (!c) {
    std::fprintf(stderr, "chain bench: %s\n", message(c.error()).c_str());
    std::abort();
  }
  return std::move(*c);
}

void run_active(benchmark::State& state, Chain& chain) {
  const dynamics::KeyInputs keys{};
  std::uint32_t n = 0;
  for (auto _ : state) {
    const float x = 0.5f * std::sin(static_cast<float>(n++ % 4800) * 0.0131f);
    benchmark::DoNotOptimize(chain.process({x, -x}, keys));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["blocks"] = static_cast<double>(chain.slots().size());
}

void chain_active(benchmark::State& state) {
  Chain chain = prepared(built_blocks());
  run_active(state, chain);
}
BENCHMARK(chain_active)->Name("chain/built_blocks_active_frame/48k");

void chain_resting(benchmark::State& state) {
  // The kinds that can rest, so that the chain goes idle.
  std::vector<BlockSpec> blocks;
  for (BlockSpec& s : built_blocks()) {
    auto probe = Chain::prepare(ChainSpec{{s}, 1}, 48000.0);
    if (probe->slots()[0].block.rests()) blocks.push_back(std::move(s));
  }
  Chain chain = prepared(std::move(blocks));
  const dynamics::KeyInputs keys{};
  for (int i = 0; i < 256; ++i) chain.process({}, keys);
  if (!chain.resting()) state.SkipWithError("chain did not go to rest");
  for (auto _ : state) benchmark::DoNotOptimize(chain.process({}, keys));
  state.SetItemsProcessed(state.iterations());
  state.counters["blocks"] = static_cast<double>(chain.slots().size());
}
BENCHMARK(chain_resting)->Name("chain/built_blocks_resting_frame/48k");

void chain_24(benchmark::State& state) {
  const std::vector<BlockSpec> kinds = built_blocks();
  std::vector<BlockSpec> blocks;
  for (std::size_t i = 0; i < max_blocks; ++i) blocks.push_back(kinds[i % kinds.size()]);
  Chain chain = prepared(std::move(blocks));
  run_active(state, chain);
}
BENCHMARK(chain_24)->Name("chain/24_blocks_active_frame/48k");

}  // namespace
