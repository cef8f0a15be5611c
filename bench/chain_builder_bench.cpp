/*
 * Times the two costly steps in the life of a chain: compiling its JSON description, and following
 * macro moves once it is compiled. The JSON value and the eight macros are built once and shared
 * by both benchmarks. They pass through a Builder, whose finish yields the compiled chain, and
 * ChainControls then turns macro values into batches of updates.
 */
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/chain/builder.h"
#include "instrument/src/chain/controls.h"

namespace {

using namespace vorn_instrument;

// The worst case the builder proves: 24 equalisers of 7 bands whose 22
// parameters each read both axes and several of 8 macros (about 10^6 probe
// evaluations: 528 expressions x 4 rates x 19 macro vectors x 25 axis points).
const vorn_base::json::Value& worst_chain() {
  static const vorn_base::json::Value value = [] {
    std::string band =
        R"j({"shape": "peak", "frequency": "lerp(200, 2000, x) * (1 + 0.1 * m1 - 0.05 * m2)",
            "q": "0.7 + 0.3 * y + 0.1 * m3", "gain_db": "6 * x - 3 * y + m4 - m5"})j";
    std::string block = R"({"type": "eq", "bands": [)";
    for (int b = 0; b < 7; ++b) {
      // The comma goes before each item but the first, as JSON allows none after the last.
      if (b) block += ", ";
      block += band;
    }
    // Three expressions for each of the seven bands and this mix make up the 22. With axes and
    // macros from 0 to 1 the mix stays between 0.4 and 0.9, and it brings in m6 to m8, which the
    // bands leave out.
    block += R"(], "mix": "0.5 + 0.25 * x * y + 0.1 * m6 - 0.1 * m7 + 0.05 * m8"})";
    std::string list = "[";
    for (int i = 0; i < 24; ++i) {
      if (i) list += ", ";
      list += block;
    }
    list += "]";
    return vorn_base::json::parse(list).value();
  }();
  return value;
}

struct Inputs {
  std::vector<expr::Name> names;
  std::vector<compile::MacroSpec> macros;
};

const Inputs& eight_macros() {
  static const Inputs inputs = [] {
    Inputs out;
    for (int i = 0; i < 8; ++i) {
      compile::MacroSpec m;
      m.name = "m";
      m.name += std::to_string(i + 1);
      m.min = 0;
      m.max = 1;
      m.default_value = 0.5;
      out.macros.push_back(m);
      // Each name is tied to a number that follows the macro's position: m1 gets 14 and m8 gets
      // 21. Both lists must keep the same order.
      out.names.push_back(expr::Name{m.name, static_cast<std::uint8_t>(14 + i)});
    }
    return out;
  }();
  return inputs;
}

chain::CompiledChain worst_compiled() {
  chain::Builder b = chain::Builder::create(eight_macros().names, eight_macros().macros);
  (void)b.chain(chain::Field::Attitude, json::Node(worst_chain(), "$"), {});
  // finish is called on an rvalue and uses up the builder; the two dereferences unwrap its result
  // and the holder inside it.
  return std::move(**std::move(b).finish("bench", chain::no_budget, "$"));
}

// Bound: 50 ms on one core.
void BM_ChainBuilderWorstCompile(benchmark::State& state) {
  for (auto _ : state) {
    // A new builder on every pass, because finish consumes it; its creation is part of the timed
    // work.
    chain::Builder b = chain::Builder::create(eight_macros().names, eight_macros().macros);
    auto done = b.chain(chain::Field::Attitude, json::Node(worst_chain(), "$"), {});
    auto compiled = std::move(b).finish("bench", chain::no_budget, "$");
    if (!done || !compiled) state.SkipWithError("the worst-case chain does not compile");
    benchmark::DoNotOptimize(compiled);
  }
  state.counters["bound_ms"] = 50;
}
BENCHMARK(BM_ChainBuilderWorstCompile)->Name("chain_builder/worst_compile/24_blocks_8_macros")->Unit(benchmark::kMillisecond);

// Bound: 20 us, 1 % of a 2 ms control tick.
void BM_ChainControlsMacroTick(benchmark::State& state) {
  // Compiled before the loop, so only the control tick is timed.
  const chain::CompiledChain c = worst_compiled();
  chain::ChainControls controls(c, vorn_base::ProcessSpec{48000.0});
  std::size_t batches = 0;
  double t = 0.0;
  for (auto _ : state) {
    // Climbs in steps of 0.01 and drops back to 0 after reaching 1, so each tick brings new macro
    // values to work on.
    t = t < 1.0 ? t + 0.01 : 0.0;
    // At t = 0.3 the macros are 0.3, 0.7, 0.3, 0.5, 0.3, 0.7, 0.25, 0.3: six move on each tick,
    // while the fourth and seventh stand still.
    controls.set_macros(c, chain::Macros{t, 1 - t, t, 0.5, t, 1 - t, 0.25, t});
    benchmark::DoNotOptimize(controls.take_updates([&](const chain::Batch&) { ++batches; }));
  }
  benchmark::DoNotOptimize(batches);
  state.counters["bound_us"] = 20;
}
BENCHMARK(BM_ChainControlsMacroTick)->Name("chain_controls/set_macros_take_updates/24_blocks")->Unit(benchmark::kMicrosecond);

}  // namespace
