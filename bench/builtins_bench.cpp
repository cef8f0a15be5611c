// The nine built-ins compiled and probed together, as the renderer does once
// per process; bound 100 ms.
#include <benchmark/benchmark.h>

#include "instrument/src/builtins/builtins.h"

namespace {

void BM_BuiltinsCompile(benchmark::State& state) {
  for (auto _ : state) {
    auto built = vorn_instrument::builtins::Builtins::compile();
    if (!built) {
      state.SkipWithError(built.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(built);
  }
  state.counters["bound_ms"] = 100;
}

}  // namespace

BENCHMARK(BM_BuiltinsCompile)->Name("builtins/compile_and_probe/9_instruments")->Unit(benchmark::kMillisecond);
