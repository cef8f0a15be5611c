// The session core against the control tick of 2 ms: a 50-member session
// patch and its delivery through the native session host (bound 100 µs, 5 %
// of the tick); the transport queue's add and pop at 512 entries (bound
// 200 ns per entry) and a 256-entry cancellation (bound 20 µs, 1 %); the
// click's state and beat questions answered by the native click host (bound
// 10 µs). The queue's paths are checked free of allocation by its tests.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/src/click_controller/click_controller.h"
#include "core/src/store/store.h"
#include "core/src/transport/queue.h"
#include "core/tests/click/click_host.h"
#include "core/tests/store/native_host.h"

namespace {

namespace st = vorn_core::store;
namespace tr = vorn_core::transport;
namespace cc = vorn_core::click_controller;
using vorn_core::take::FieldValue;
using Clock = std::chrono::steady_clock;

void store_patch_50_and_deliver(benchmark::State& state) {
  using Members = vorn_core_test::store::NativeSessionStore::Members;
  auto members = [](double v) {
    Members m;
    for (int i = 0; i < 50; ++i) m.emplace_back("member" + std::to_string(i), FieldValue(v + i));
    return m;
  };
  auto s = vorn_core_test::store::NativeSessionStore::make(members(0)).value();
  s.host.logging = false;
  double v = 1;
  for (auto _ : state) {
    Members patch = members(v);  // the host builds the patch; not timed
    v += 100;
    const auto start = Clock::now();
    auto updated = s.update(std::move(patch));
    auto delivered = s.flush_notifications();
    const auto end = Clock::now();
    benchmark::DoNotOptimize(delivered);
    if (!updated || !delivered || delivered->size() != 1) state.SkipWithError("the patch was not delivered");
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["bound_us"] = 100;
}
BENCHMARK(store_patch_50_and_deliver)->Name("session/store/set_session_50_and_deliver")
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

void transport_add_pop_512(benchmark::State& state) {
  tr::TransportQueue q;
  const tr::Owner owners[] = {"player", "loop:2", "drums"};
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < 512; ++i) q.add(i, owners[i % 3], static_cast<double>(i / 4));
    while (auto s = q.pop_due(1e9)) benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * 512);
  state.counters["ns_per_add_pop"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 512, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bound_ns"] = 200;
}
BENCHMARK(transport_add_pop_512)->Name("session/transport/add_pop_512")->Unit(benchmark::kMicrosecond);

void transport_cancel_256_of_512(benchmark::State& state) {
  tr::TransportQueue q;
  const tr::Owner loop("loop"), track("loop:1"), player("player");
  for (auto _ : state) {
    state.PauseTiming();
    while (q.pop_due(1e9)) {
    }
    for (std::uint32_t i = 0; i < 512; ++i) q.add(i, i % 2 ? track : player, static_cast<double>(i));
    state.ResumeTiming();
    const std::uint32_t id = q.begin_cancel(loop);
    while (auto s = q.next_cancelled(id)) benchmark::DoNotOptimize(s);
  }
  state.counters["bound_us"] = 20;
}
BENCHMARK(transport_cancel_256_of_512)->Name("session/transport/cancel_256_of_512")->Unit(benchmark::kMicrosecond);

void click_state_and_beat(benchmark::State& state) {
  cc::Controller c;
  vorn_core_test::click::NativeClickHost host;
  host.enabled = true;
  host.running = true;
  host.next_beat = 8;
  host.next_time = 1.25;
  host.frames = 48000;
  host.logging = false;
  for (auto _ : state) {
    auto s = c.run(cc::command::State{}, host);
    auto b = c.run(cc::command::Beat{}, host);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(b);
  }
  state.counters["bound_us"] = 10;
}
BENCHMARK(click_state_and_beat)->Name("session/click/state_and_beat")->Unit(benchmark::kMicrosecond);

}  // namespace
