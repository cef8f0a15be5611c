// The session's status copy, as every state poll takes it, with a
// 10,000-note loop beside the same copy with an empty loop, in one run: the
// loop's lists are shared, not copied, so the ratio stays near 1 (bound 2).
#include <benchmark/benchmark.h>

#include "bench/page_loop.h"
#include "bench/paired.h"
#include "native-window/src/session/status.h"
#include "native-window/src/view/convert/loop.h"

namespace {

namespace session = vorn_native_window::session;
using vorn_bench::paired;

session::Status with_loop(std::size_t notes) {
  session::Status s;
  s.running = true;
  s.host.emplace();
  s.host->loop = vorn_native_window::view::own(vorn_bench::loop_snapshot(notes));
  return s;
}

void BM_status_snapshot(benchmark::State& state) {
  const auto lifecycle = vorn_native_window::view::lifecycle::Lifecycle::make();
  session::StatusCell full;
  full.replace(with_loop(10'000));
  session::StatusCell empty;
  empty.replace(with_loop(0));
  constexpr int rounds = 200;
  paired(
      state, "empty_loop_us",
      [&] {
        for (int i = 0; i < rounds; ++i) {
          auto copy = full.snapshot(lifecycle);
          benchmark::DoNotOptimize(copy);
        }
      },
      [&] {
        for (int i = 0; i < rounds; ++i) {
          auto copy = empty.snapshot(lifecycle);
          benchmark::DoNotOptimize(copy);
        }
      });
}
BENCHMARK(BM_status_snapshot)->Name("session/status_snapshot/10k_note_loop/vs_empty_loop")->Iterations(200);

}  // namespace
