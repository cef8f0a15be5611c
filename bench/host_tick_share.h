// What the host benchmarks share: a host on the real renderer prepared at
// 48 kHz, and a figure reported as a share of the 2 ms control tick.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <utility>

#include "test-support/src/host/rig.h"

namespace vorn_bench {

inline constexpr double tick_seconds = 0.002;

// The host with its renderer; a host that cannot be made ends the run.
inline vorn_test::host::Rig host_rig() {
  auto made = vorn_test::host::make();
  if (!made) std::abort();
  return std::move(*made);
}

// `seconds` spent over the state's iterations: the mean as a share of the
// tick, and "bound_ratio", the mean over `bound`; at most 1 passes.
inline void report_tick_share(benchmark::State& state, double seconds, double bound) {
  const double mean = seconds / static_cast<double>(state.iterations());
  state.counters["tick_share_%"] = 100.0 * mean / tick_seconds;
  state.counters["bound_ratio"] = mean / bound;
}

}  // namespace vorn_bench
