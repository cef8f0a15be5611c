// The rack host's paths on the control thread, with the real renderer
// prepared at 48 kHz:
// - host/racks/rebuild_costliest: the costliest shipped chain rebuilt on a
//   place (compile, prepare, off units silenced, 12,000 frames of warm-up,
//   publish) beside its compile, prepare and `process_block` of 12,000
//   frames alone (bound 1.1 ×, and 12.5 ms: half the looper's 25 ms);
// - host/racks/idle_sync: `sync_racks` and `sync_volume_lanes` with racks
//   running and volume points in the song, nothing changed (bound 5 µs,
//   0.25 % of the 2 ms tick);
// - host/racks/rack_state_cached: the cached view handed out (bound 100 ns).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "instrument/src/chain/compiled.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/racks.h"
#include "test-support/src/host/rig.h"

namespace {

namespace control = vorn_native_audio::control;
namespace lf = vorn_core::loop_format;
namespace rk = vorn_instrument::rack;
using Clock = std::chrono::steady_clock;

// Gives each row a rig of its own, so racks put on in one do not reach the next. Callers keep a
// reference to the rig's host, so the rig must stay in scope as long as they use it. A failed
// setup aborts, as there is nothing to measure without a song.
vorn_test::host::Rig song() {
  auto made = vorn_test::host::make();
  if (!made || !vorn_test::host::load_song(*made->host)) std::abort();
  return std::move(*made);
}

// Compiles every shipped chain to compare costs, so it belongs before the timed loop. The result
// refers into the shipped list and is not a copy.
const rk::ChainDocument& costliest() {
  const rk::ChainDocument* best = nullptr;
  std::uint32_t cost = 0;
  for (const auto& chain : rk::shipped_chains()) {
    const auto compiled = rk::compile_rack(chain.units);
    // Testing best first lets a chain of cost 0 be picked when it is the first that compiles. The
    // comparison is strict, so ties keep the earlier one: costs 5, 9, 9 select the second chain.
    if (compiled && compiled->chain && (!best || compiled->cost > cost)) {
      best = &chain;
      cost = compiled->cost;
    }
  }
  if (!best) std::abort();
  return *best;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Each round times the peer's compile, prepare and process, then the host's rebuild of the same
// chain, and finally empties the place again so that the next round starts from nothing.
void rebuild_costliest(benchmark::State& state) {
  auto rig = song();
  control::Host& host = *rig.host;
  const rk::ChainDocument& chain = costliest();
  lf::Rack rack;
  rack.chain = chain.id;
  rack.name = chain.name;
  rack.units = control::rack_host::from_format(chain.units);
  double host_seconds = 0, peer_seconds = 0;
  // Allocated once outside the loop, so the peer is not charged for it. 12,000 frames are a
  // quarter of a second at 48 kHz.
  std::vector<vorn_base::Frame> frames(12000);
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto compiled = rk::compile_rack(chain.units);
    vorn_instrument::chain::NoFiles files;
    auto prepared = vorn_instrument::chain::prepare_values(*compiled->chain, compiled->values(), files,
                                                                   vorn_base::ProcessSpec{48000.0});
    // Clears what the last round left in the buffer, so each round processes the same silent
    // input.
    std::fill(frames.begin(), frames.end(), vorn_base::Frame{});
    (*prepared)->process_block(frames);
    benchmark::DoNotOptimize(frames.data());
    peer_seconds += seconds_since(t0);

    // Putting the rack in the song is neither side's work. t0 is read again after timing resumes,
    // which keeps the pause itself out of host_seconds.
    state.PauseTiming();
    if (!vorn_test::host::put_rack(host, lf::RackStrip::master(), rack)) std::abort();
    state.ResumeTiming();
    t0 = Clock::now();
    host.sync_racks();
    host_seconds += seconds_since(t0);
    state.PauseTiming();
    // The place must be running after the sync; otherwise a sync that built nothing would pass for
    // a very fast rebuild.
    if (!host.racks().running[7]) std::abort();
    // Frees the peer's chain while timing is paused; left to the end of the iteration, its
    // destruction would fall in the row's timed part.
    prepared->reset();
    // Order matters here: the rack leaves the song, the sync passes that on, the render gives the
    // renderer a turn, and only then is collect called.
    if (!vorn_test::host::put_rack(host, lf::RackStrip::master(), std::nullopt)) std::abort();
    host.sync_racks();
    rig.render();
    (void)host.collect();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["host_ms"] = 1000.0 * host_seconds / n;
  state.counters["peer_ms"] = 1000.0 * peer_seconds / n;
  state.counters["ratio"] = host_seconds / peer_seconds;
  // A share of the 12.5 ms bound, where 1 is the limit: 10 ms gives 0.8.
  state.counters["bound_ms_ratio"] = (1000.0 * host_seconds / n) / 12.5;
}
BENCHMARK(rebuild_costliest)->Name("host/racks/rebuild_costliest")->Unit(benchmark::kMillisecond)->Iterations(20);

void idle_sync(benchmark::State& state) {
  auto rig = song();
  control::Host& host = *rig.host;
  for (auto strip : {lf::RackStrip::for_track(0), lf::RackStrip::drums(), lf::RackStrip::master()})
    if (!vorn_test::host::put_rack(host, strip, vorn_test::host::rack_of({"eq", "compressor", "delay"}))) std::abort();
  auto played = host.loop_command(vorn_core::looper::Command::Mute{0, true});
  if (!played) std::abort();
  // The first syncs, render and collect work off everything the setup changed, so the loop meets a
  // host with nothing left to do.
  host.sync_racks();
  (void)host.sync_volume_lanes();
  rig.render();
  (void)host.collect();
  const std::uint64_t sent = host.commands_sent();
  // The clock is read once around the whole loop, since two readings per iteration would weigh on
  // a figure of a few microseconds.
  const auto t0 = Clock::now();
  for (auto _ : state) {
    host.sync_racks();
    benchmark::DoNotOptimize(host.sync_volume_lanes());
  }
  const double per = seconds_since(t0) / static_cast<double>(state.iterations());
  // An unchanged count shows that the syncs were idle; any command sent means the loop timed real
  // work, and the row is reported as an error.
  if (host.commands_sent() != sent) state.SkipWithError("an idle sync sent something");
  state.counters["us"] = per * 1e6;
  state.counters["bound_ratio"] = per / 5e-6;
}
BENCHMARK(idle_sync)->Name("host/racks/idle_sync");

void rack_state_cached(benchmark::State& state) {
  auto rig = song();
  control::Host& host = *rig.host;
  if (!vorn_test::host::put_rack(host, lf::RackStrip::master(), vorn_test::host::rack_of({"eq", "delay"})))
    std::abort();
  // The sync and one untimed rack_state call come first, so that building the view is not counted
  // and the loop gets the cached one.
  host.sync_racks();
  (void)host.rack_state();
  const auto t0 = Clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(host.rack_state());
  const double per = seconds_since(t0) / static_cast<double>(state.iterations());
  state.counters["ns"] = per * 1e9;
  // Both sides are in seconds: 50 ns per call gives 0.5, and anything above 1 is over the bound.
  state.counters["bound_ratio"] = per / 100e-9;
}
BENCHMARK(rack_state_cached)->Name("host/racks/rack_state_cached");

}  // namespace
