/*
 * Times four paths of the rack code: compiling a heavy strip, costing the menu's unit types,
 * fetching the shipped chains for the first time and turning away an overlong document. Each input
 * is built before its loop, so setup stays off the clock. The first row carries its own yardstick,
 * sending the same blocks straight through the chain builder and dividing the two times. Bounds
 * are only published as counters beside the figures; exceeding one does not stop a row, whereas a
 * strip that does not compile is reported as an error.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/src/json.h"
#include "instrument/src/chain/builder.h"
#include "instrument/src/rack/defaults.h"
#include "instrument/src/rack/document.h"
#include "instrument/src/rack/unit.h"

namespace {

using namespace vorn_instrument;
using Clock = std::chrono::steady_clock;

// Eight menu units with the most parameters between them, within one strip.
std::vector<rack::Unit> heavy_strip() {
  std::vector<rack::Unit> units;
  for (const char* type : {"reverb", "rotary", "eq", "compressor", "tape", "plate", "delay", "amp"}) {
    units.push_back(rack::new_unit(type, {}).value());
  }
  return units;
}

// The chain builder alone over one list of blocks, as the rack compiles it.
bool build(const vorn_base::json::Value& list) {
  chain::Builder builder = chain::Builder::create({}, {});
  if (!builder.rack_units(json::Node(list, "$"))) return false;
  auto done = std::move(builder).finish("rack", chain::no_budget, "$");
  // finish wraps a value that can itself be empty, so both layers must hold before a build counts
  // as done.
  return done && *done;
}

// compile_rack beside the 17 compilations it makes, made directly on the
// same blocks: the strip, each unit alone and each unit's default block.
void rack_compile(benchmark::State& state) {
  const std::vector<rack::Unit> units = heavy_strip();
  using vorn_base::json::Value;
  Value strip = Value::array();
  std::vector<Value> alone, defaults;
  for (const rack::Unit& u : units) {
    strip.push_back(u.block());
    Value one = Value::array();
    one.push_back(u.block());
    alone.push_back(std::move(one));
    Value block = rack::rack_default(u.type).value();
    // The default block takes over the unit's id, and an eq also goes through eq_with_fronts;
    // without these steps the direct builds would compile different blocks from compile_rack and
    // the ratio would mean little.
    block["id"] = u.id;
    if (u.type == "eq") rack::eq_with_fronts(block);
    Value list = Value::array();
    list.push_back(std::move(block));
    defaults.push_back(std::move(list));
  }
  double ours = 0, peer = 0;
  std::uint32_t cost = 0;
  for (auto _ : state) {
    // The row's own time spans both halves, so three clock readings split it: a to b is
    // compile_rack, b to c the direct builds.
    const auto a = Clock::now();
    auto rack = rack::compile_rack(units);
    const auto b = Clock::now();
    bool ok = build(strip);
    // build stands to the left of && so that it runs even after a failure; the other way round,
    // one failure would skip the remaining builds and shrink the peer's time.
    for (const Value& list : alone) ok = build(list) && ok;
    for (const Value& list : defaults) ok = build(list) && ok;
    const auto c = Clock::now();
    if (!rack || !ok) state.SkipWithError("the strip does not compile");
    cost = rack ? rack->cost : 0;
    benchmark::DoNotOptimize(rack);
    ours += std::chrono::duration<double, std::milli>(b - a).count();
    peer += std::chrono::duration<double, std::milli>(c - b).count();
  }
  state.counters["cost"] = cost;
  state.counters["compile_rack_ms"] = ours / static_cast<double>(state.iterations());
  state.counters["direct_17_ms"] = peer / static_cast<double>(state.iterations());
  // Totals are divided, not per-round ratios averaged: 12 ms against 10 ms gives 1.2, exactly the
  // bound.
  state.counters["ratio"] = ours / peer;
  state.counters["bound_ms"] = 10;
  state.counters["bound_ratio"] = 1.2;
}
BENCHMARK(rack_compile)->Name("rack/compile_rack/heaviest_8_units")->Unit(benchmark::kMillisecond);

void rack_unit_costs(benchmark::State& state) {
  for (auto _ : state) {
    std::uint32_t total = 0;
    // A type without a cost adds 0 and the sum goes on. One iteration covers the whole list, so
    // the bound applies to the sum, not to one type.
    for (const std::string_view type : rack::unit_types) total += rack::unit_cost(type).value_or(0);
    benchmark::DoNotOptimize(total);
  }
  state.counters["bound_ms"] = 20;
}
BENCHMARK(rack_unit_costs)->Name("rack/unit_cost/18_menu_types")->Unit(benchmark::kMillisecond);

// The list is built once per process: only the first call builds it.
void rack_shipped_first(benchmark::State& state) {
  double first_ms = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    benchmark::DoNotOptimize(rack::shipped_chains().data());
    first_ms = std::max(first_ms, std::chrono::duration<double, std::milli>(Clock::now() - a).count());
  }
  state.counters["first_ms"] = first_ms;
  state.counters["bound_ms"] = 20;
}
// One iteration only: a second would time the list already built, as would any earlier call to
// shipped_chains in the same process.
BENCHMARK(rack_shipped_first)->Name("rack/shipped_chains/first_call")->Iterations(1)->Unit(benchmark::kMillisecond);

// A saved chain of 300,000 units is refused for its length, none converted.
void rack_huge_document(benchmark::State& state) {
  std::string text = R"({"format": "vorn.chain/1", "id": "a", "name": "x", "units": [)";
  // i is 0 only for the first unit, which therefore gets no leading comma; the array stays valid
  // JSON.
  for (int i = 0; i < 300000; ++i) text += i ? R"(,{"type":"eq"})" : R"({"type":"eq"})";
  text += "]}";
  const auto value = vorn_base::json::parse(text).value();
  for (auto _ : state) benchmark::DoNotOptimize(rack::compile_chain_document(value));
  // In milliseconds although the row prints microseconds, so the bound reads as 1000 there.
  state.counters["bound_ms"] = 1;
}
BENCHMARK(rack_huge_document)->Name("rack/chain_document/300000_units_refused")->Unit(benchmark::kMicrosecond);

}  // namespace
