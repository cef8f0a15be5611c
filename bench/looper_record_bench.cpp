// The looper's recording paths beside their bounds:
// - one `Tick` overdubbing a 65536-note loop over a 12-lane, 64-step pattern
//   with every step ratcheted 8 times, within 0.25 ms mean (1 % of the 25 ms
//   timer);
// - `consume_drums` over one tick's window (0.05 beat at 120 bpm) within
//   1.2 x the drum machine's `hits_between` of the same window, appending to
//   a list it keeps as our path does (the two alternate, batch by batch;
//   "ratio" is our median over the peer's);
// - a Finish committing 4096 recorded notes onto 61440 within 2 x `save`
//   plus `rebuild` of the loop it leaves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/looper_fixture.h"
#include "core/src/looper/drum_adapter.h"
#include "core/src/looper/looper.h"

namespace {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace dm = vorn_core::drum_machine;
using vorn_bench::looper::Clock;
using vorn_bench::looper::Host;
using vorn_bench::looper::layers_of;
using vorn_bench::looper::median;
using vorn_bench::looper::seconds_since;



// Twelve lanes of 64 steps, each struck 8 times.
dm::DrumMachine dense_drums() {
  dm::DrumMachine d;
  auto p = dm::Pattern::make(0);
  p.length = 64;
  for (auto& lane : p.lanes)
    for (std::uint8_t at = 0; at < 64; ++at) {
      dm::Step s;
      s.at = at;
      s.ratchet = 8;
      lane.steps.push_back(s);
    }
  d.store(p);
  return d;
}

lf::LoopData loop_of(std::vector<lf::Layer> layers, bool drums) {
  lf::LoopData loop = vorn_bench::looper::loop_of(std::move(layers));
  loop.version = 4;
  if (drums) loop.drums = dense_drums();
  return loop;
}


void overdub_tick(benchmark::State& state) {
  lp::Settings settings;
  const lp::Looper looper = lp::Looper::create(settings);
  Host host;
  host.run(looper.begin_at(lp::Command::Load{lp::Document(loop_of(layers_of(16), true)), {}}));
  host.run(looper.begin_at(lp::Command::Play{}));
  host.run(looper.begin_at(lp::Command::Record{}));
  double total = 0;
  std::size_t ticks = 0;
  host.hits = 0;
  for (auto _ : state) {
    host.now += 0.025;
    const auto t0 = Clock::now();
    host.run(looper.begin_at(lp::Command::Tick{}));
    total += seconds_since(t0);
    ++ticks;
  }
  if (ticks == 0) return;
  state.counters["mean_ms"] = total / static_cast<double>(ticks) * 1e3;
  state.counters["bound_ms"] = 0.25;
  state.counters["hits_per_tick"] = static_cast<double>(host.hits) / static_cast<double>(ticks);
  state.counters["overdubbing"] = looper.state().use()->transport.tag == lp::Transport::Tag::Overdubbing;
}
BENCHMARK(overdub_tick)->Name("looper/tick/overdub_65536_notes_ratchet8_drums")->Unit(benchmark::kMicrosecond)->Iterations(4000);

// The windows the step below plans, one tick's each; a step is a plain
// function, so it reads them from here. A batch of a second of ticks keeps
// the operation's own start out of the figure.
constexpr int batch = 40;
constexpr double window = 0.05;
double batch_from = 0;

lp::Task<lp::Result<lp::Response>> consume_batch(lp::Worker w) {
  for (int i = 0; i < batch; ++i) {
    const double from = batch_from + i * window;
    VORN_CO_CHECK(co_await w.consume_drums(from, from + window, 100 + from * 0.5));
  }
  co_return lp::Response::Done{};
}

void consume_drums(benchmark::State& state) {
  lp::Settings settings;
  const lp::Looper looper = lp::Looper::create(settings);
  Host host;
  host.run(looper.begin_at(lp::Command::Load{lp::Document(loop_of({}, true)), {}}));
  const dm::DrumMachine drums = *looper.state().use()->drums;
  const double length = looper.state().use()->length;
  std::vector<double> ours, peer;
  std::size_t found_hits = 0;
  double beat = 0;
  bool peer_first = true;
  std::vector<dm::Hit> found;
  for (auto _ : state) {
    batch_from = beat;
    beat += batch * window;
    const auto run_peer = [&] {
      const auto t0 = Clock::now();
      for (int i = 0; i < batch; ++i) {
        const double from = batch_from + i * window;
        const double k = std::floor(from / length);
        lp::DrumPlayback p;
        p.looping = true;
        p.end = length;
        p.pass = static_cast<std::uint64_t>(k);
        found.clear();
        drums.hits_between(lp::drum_adapter::playback(p), from - k * length, from + window - k * length, found);
        found_hits += found.size();
        benchmark::DoNotOptimize(found.data());
      }
      peer.push_back(seconds_since(t0));
    };
    const auto run_ours = [&] {
      host.hits = 0;
      const auto t0 = Clock::now();
      host.run(looper.begin_step(consume_batch));
      ours.push_back(seconds_since(t0));
    };
    if (peer_first) {
      run_peer();
      run_ours();
    } else {
      run_ours();
      run_peer();
    }
    peer_first = !peer_first;
  }
  if (ours.empty()) return;
  const double o = median(ours), p = median(peer);
  state.counters["ours_us_per_window"] = o / batch * 1e6;
  state.counters["peer_us_per_window"] = p / batch * 1e6;
  state.counters["ratio"] = o / p;
  state.counters["bound_ratio"] = 1.2;
  state.counters["hits_per_window"] = static_cast<double>(found_hits) / static_cast<double>(peer.size() * batch);
  state.counters["sent_per_window"] = static_cast<double>(host.hits) / batch;
}
BENCHMARK(consume_drums)->Name("looper/consume_drums/tick_window_vs_hits_between")->Unit(benchmark::kMillisecond)->Iterations(400);

void finish_commit(benchmark::State& state) {
  std::vector<double> ours, peer;
  std::vector<lf::LoopNote> recorded;
  for (std::size_t n = 0; n < 4096; ++n)
    recorded.push_back(lf::LoopNote{0, 0.25 * static_cast<double>(n % 4096) + 0.01, 0.2, 40.0 + static_cast<double>(n % 48), 0.6,
                                    std::nullopt});
  const lf::LoopData base = loop_of(layers_of(15), false);
  for (auto _ : state) {
    lp::Settings settings;
    const lp::Looper looper = lp::Looper::create(settings);
    Host host;
    host.run(looper.begin_at(lp::Command::Load{lp::Document(base), {}}));
    host.run(looper.begin_at(lp::Command::Play{}));
    host.run(looper.begin_at(lp::Command::Record{}));
    looper.state().use()->pass_notes = recorded;
    host.now += 0.025;
    auto t0 = Clock::now();
    host.run(looper.begin_at(lp::Command::Finish{}));
    ours.push_back(seconds_since(t0));
    auto s = looper.state().use();
    t0 = Clock::now();
    lp::Saved saved = s->save();
    s->rebuild();
    peer.push_back(seconds_since(t0));
    benchmark::DoNotOptimize(saved.layers.data());
    state.counters["notes"] = static_cast<double>(saved.layers.size() * 4096);
  }
  if (ours.empty()) return;
  const double o = median(ours), p = median(peer);
  state.counters["ours_ms"] = o * 1e3;
  state.counters["peer_ms"] = p * 1e3;
  state.counters["ratio"] = o / p;
  state.counters["bound_ratio"] = 2;
}
BENCHMARK(finish_commit)->Name("looper/finish/4096_onto_61440_vs_save_rebuild")->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
