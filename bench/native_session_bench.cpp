// The native session controller against its 2 ms control tick: a session
// store patch with its delivery and collection (bound 50 µs, 2.5 % of the
// tick); one drain of 4096 visual events through the inbox's checks beside
// the bare channel drain of the same events (bound 1.5 ×); and the p99 of
// `try_send_played` with eight producers while the control side drains (bound
// 10 µs, 0.5 %).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "native-audio/src/control/visuals.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/store_host/session_store.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace sh = vorn_native_window::store_host;
namespace session = vorn_native_window::session;
namespace control = vorn_native_audio::control;

// `SetIterationTime` takes seconds as a double, so 50 µs becomes 0.00005.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// One store serves all iterations, so whatever a patch leaves behind piles up and shows in the
// "arena" counter at the end.
void store_patch_flush_collect(benchmark::State& state) {
  auto store = sh::NativeSessionStore::create().value();
  double bpm = 60.0;
  for (auto _ : state) {
    sh::SessionPatch patch;
    patch.readout = sh::ReadoutPatch{bpm, "A4", "Chromatic", "Glass"};
    patch.input_ready = true;
    patch.loading = false;
    // Steps through 60, 61 and so on to 200, then back to 60, so two patches in a row never carry
    // the same tempo.
    bpm = bpm >= 200.0 ? 60.0 : bpm + 1.0;
    const auto start = Clock::now();
    auto updated = store.update(patch);
    auto flushed = store.flush_notifications();
    const auto end = Clock::now();
    // Checked after the clock has stopped. Exactly one notification must come out, or the time
    // would be that of a patch that did less.
    if (!updated || !flushed || flushed->size() != 1) state.SkipWithError("the patch was not delivered");
    benchmark::DoNotOptimize(flushed);
    state.SetIterationTime(seconds(end - start));
  }
  // Printed beside the result for comparison; going over the bound fails nothing.
  state.counters["bound_us"] = 50;
  state.counters["arena"] = static_cast<double>(store.objects().arena.objects().size());
}
BENCHMARK(store_patch_flush_collect)->Name("native_session/store/patch_flush_collect")
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

// `sequence` is the caller's, so numbering runs on from one round to the next. Braced initialisers
// are evaluated left to right, so the later fields see the raised value: from 0, the first event
// carries 1, 1 and 0.001.
void fill(control::visuals::Sender& tx, std::uint64_t& sequence) {
  for (std::size_t i = 0; i < session::visual_capacity; ++i) {
    control::VisualEvent event{control::visual::Move{69.0, 0.5, 0.5}, ++sequence, sequence, 0.001 * static_cast<double>(sequence), 48'000};
    // A refused event ends the filling early; the caller notices by the size of its batch.
    if (!tx.try_send(event)) return;
  }
}

void visual_take_4096(benchmark::State& state) {
  auto [inbox_tx, inbox_rx] = control::visuals::channel(session::visual_capacity);
  auto [bare_tx, bare_rx] = control::visuals::channel(session::visual_capacity);
  session::VisualInbox inbox(std::move(inbox_rx));
  auto life = vorn_native_window::view::lifecycle::Lifecycle::starting();
  std::uint64_t inbox_sequence = 0;
  std::uint64_t bare_sequence = 0;
  double take_total = 0.0;
  double bare_total = 0.0;
  std::vector<control::VisualEvent> bare;
  // Room for a full drain up front, so the bare side's `push_back` does not reallocate while
  // timed.
  bare.reserve(session::visual_capacity);
  for (auto _ : state) {
    fill(inbox_tx, inbox_sequence);
    fill(bare_tx, bare_sequence);
    // `t1` both ends the inbox's span and starts the bare one, so clearing the old events counts
    // towards the bare drain.
    const auto t0 = Clock::now();
    auto batch = inbox.take(life);
    const auto t1 = Clock::now();
    bare.clear();
    while (auto event = bare_rx.try_recv()) bare.push_back(std::move(*event));
    const auto t2 = Clock::now();
    if (batch.events.size() != session::visual_capacity || batch.receipts.fault) state.SkipWithError("the inbox refused");
    benchmark::DoNotOptimize(batch);
    benchmark::DoNotOptimize(bare);
    take_total += seconds(t1 - t0);
    bare_total += seconds(t2 - t1);
    // Only the inbox's drain is the reported time; the bare one appears in the counters alone.
    state.SetIterationTime(seconds(t1 - t0));
  }
  state.counters["bare_us"] = bare_total / static_cast<double>(state.iterations()) * 1e6;
  // Both sums cover the same rounds, so this equals the ratio of the means: 30 µs against 24 µs
  // gives 1.25, within the bound.
  state.counters["ratio"] = take_total / bare_total;
  state.counters["bound_ratio"] = 1.5;
}
BENCHMARK(visual_take_4096)->Name("native_session/visuals/take_4096")->UseManualTime()->Unit(benchmark::kMicrosecond);

void try_send_played_p99_8(benchmark::State& state) {
  constexpr int producers = 8;
  constexpr int per_producer = 20'000;
  for (auto _ : state) {
    auto [visual_tx, visual_rx] = control::visuals::channel(16);
    auto life = vorn_native_window::view::lifecycle::Lifecycle::starting();
    (void)life.opened();
    auto [handle, inbox] = session::Handle::make(life, std::move(visual_rx));
    std::atomic<bool> done{false};
    // Plays the control side: empties the inbox, yields, and looks at `done` only between drains.
    std::thread consumer([&inbox, &done] {
      while (!done.load(std::memory_order_acquire)) {
        while (inbox.try_receive()) {
        }
        std::this_thread::yield();
      }
    });
    // Each producer writes to its own vector, so no lock disturbs the timings; they are read only
    // after the joins.
    std::vector<std::vector<double>> latencies(producers);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&, p] {
        auto& mine = latencies[static_cast<std::size_t>(p)];
        mine.reserve(per_producer);
        for (int i = 0; i < per_producer; ++i) {
          // The result of the send is ignored, so a refused send counts as a sample too.
          const auto t0 = Clock::now();
          (void)handle.try_send_played(session::command::Off{static_cast<std::uint8_t>(60 + p)}, {});
          mine.push_back(seconds(Clock::now() - t0));
        }
      });
    }
    // The producers finish first, so the consumer drains for as long as anyone sends; only then is
    // it told to stop and joined.
    for (auto& t : threads) t.join();
    done.store(true, std::memory_order_release);
    consumer.join();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    // 8 × 20,000 samples make 160,000, so the index is 158,400. `nth_element` puts the right value
    // there without sorting the rest.
    const auto at = all.begin() + static_cast<std::ptrdiff_t>(all.size() * 99 / 100);
    std::nth_element(all.begin(), at, all.end());
    state.SetIterationTime(*at);
    // Overwritten each round, so the counter keeps the last round's p99, while the reported time
    // averages all rounds.
    state.counters["p99_us"] = *at * 1e6;
  }
  state.counters["bound_us"] = 10;
}
// The count is fixed because the manual time is a single send's latency: the framework would
// otherwise add rounds of 160,000 sends until those tiny times summed to its minimum.
BENCHMARK(try_send_played_p99_8)->Name("native_session/handle/try_send_played_p99_8")
    ->UseManualTime()->Iterations(3)->Unit(benchmark::kMicrosecond);

}  // namespace
