// The tracks' sounds on the audio host, against the 2 ms control tick:
// - host/sound/settle/{48k,96k}: settling the costliest own chain of the
//   shipped suite and signature instruments, one second of silence through
//   it (bound 50 % of the tick; "tick_share_%" and "bound_ratio");
// - host/sound/idle_sync: one `sync_sound` with six tracks installed and
//   nothing changed, with the real renderer prepared at 48 kHz (bound 10 µs;
//   "bound_ratio"; it must build no chain, checked after the run).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/document.h"
#include "native-audio/src/control/host.h"
#include "test-support/src/host/rig.h"

namespace {

namespace lp = vorn_core::looper;
namespace lf = vorn_core::loop_format;
namespace chain = vorn_instrument::chain;

constexpr double tick_seconds = 0.002;

// The shipped instrument whose own chain costs most.
const chain::CompiledChain& costliest() {
  // The search compiles the shipped instruments once, on the first call. BM_Settle makes that call
  // before its loop, so the search is never timed.
  static const chain::CompiledChain found = [] {
    std::optional<chain::CompiledChain> best;
    const auto consider = [&](std::optional<std::string_view> text) {
      // An id without text, a document that does not compile and an instrument without its own
      // chain are all passed over.
      if (!text) return;
      auto compiled = vorn_instrument::compile::compile(*text);
      if (!compiled || !compiled->chain) return;
      // The strict comparison keeps the earlier chain when two cost the same.
      if (!best || compiled->chain->cost > best->cost) best = std::move(*compiled->chain);
    };
    for (const auto id : vorn_instrument::suite::ids) consider(vorn_instrument::suite::suite(id));
    for (const auto id : vorn_instrument::signature_ids) consider(vorn_instrument::signature(id));
    // With no chain found there is nothing to settle, so the run stops here rather than
    // dereference an empty optional.
    if (!best) std::abort();
    return *best;
  }();
  return found;
}

void BM_Settle(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  const chain::CompiledChain& compiled = costliest();
  chain::NoFiles none;
  for (auto _ : state) {
    // Each iteration settles a newly prepared chain, never one that has already run. The clock is
    // stopped while it is built, so preparing does not count towards the tick.
    state.PauseTiming();
    auto prepared = chain::prepare(compiled, compiled.default_position(), none, vorn_base::ProcessSpec{rate});
    if (!prepared) std::abort();
    state.ResumeTiming();
    vorn_native_audio::control::sound::settle(**prepared, rate);
    benchmark::DoNotOptimize(prepared);
  }
}

}  // namespace

// The counters are set after the timed loop because they need the final iteration count.
static void BM_SettleShare(benchmark::State& state) {
  BM_Settle(state);
  state.counters["cost_units"] = static_cast<double>(costliest().cost);
  const double iterations = static_cast<double>(state.iterations());
  // Together the two flags make a counter report measured time divided by its value. A settle of
  // 0.5 ms therefore gives 0.0005 / 0.00002 = 25 for "tick_share_%" and 0.0005 / 0.001 = 0.5 for
  // "bound_ratio", where anything above 1 is over the bound.
  const auto per = benchmark::Counter::kIsRate | benchmark::Counter::kInvert;
  state.counters["tick_share_%"] = benchmark::Counter(iterations * tick_seconds / 100.0, per);
  state.counters["bound_ratio"] = benchmark::Counter(iterations * 0.5 * tick_seconds, per);
}
BENCHMARK(BM_SettleShare)->Name("host/sound/settle/48k")->Arg(48000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettleShare)->Name("host/sound/settle/96k")->Arg(96000)->Unit(benchmark::kMicrosecond);

static void BM_IdleSync(benchmark::State& state) {
  auto made = vorn_test::host::make();
  if (!made) std::abort();
  auto& host = *made->host;
  // The instrument is put in the host before the loop that names it on all six tracks is loaded.
  if (!host.put_instrument("vorn-clav", *vorn_instrument::suite::suite("vorn-clav"))) std::abort();
  lf::LoopData loop;
  loop.version = 2;
  loop.length = 4;
  loop.layers.push_back(lf::Layer{});
  loop.muted.assign(6, false);
  loop.soloed.assign(6, false);
  loop.quantize.assign(6, 0.0);
  loop.instruments.assign(6, std::string("vorn-clav"));
  loop.kinds.assign(6, lf::TrackKind::Midi);
  if (!host.loop_command(lp::Command::Load{lp::Document(std::move(loop)), {}})) std::abort();
  const char* characters[] = {"worn-cassette", "dusty-vinyl", "seventies-plate", "big-hall", "slap-room", "spring-tank"};
  for (std::size_t t = 0; t < 6; ++t) {
    // The order of the names matters: the first two are set as Attitude on tracks 0 and 1, the
    // other four as Environment on tracks 2 to 5.
    const auto field = t < 2 ? vorn_dsp::chain::Field::Attitude : vorn_dsp::chain::Field::Environment;
    if (!host.choose(vorn_native_audio::control::sound::SoundTarget::track(t), {{field, characters[t]}})) std::abort();
  }
  // One render and one pump follow the choices before anything is measured. The generation is read
  // only after them, so chains built during this setup do not count against the idle syncs.
  made->render();
  if (!host.pump(host.now())) std::abort();
  const auto generation = host.sound_host().chain_generation;
  for (auto _ : state) {
    auto synced = host.sync_sound();
    benchmark::DoNotOptimize(synced);
  }
  // An unchanged generation shows that no sync in the loop built a chain. If it moved, the run is
  // marked as an error, since its time would not be that of an idle sync.
  if (host.sound_host().chain_generation != generation) state.SkipWithError("an idle sync built a chain");
  // The value is the time allowed for all iterations at 10 µs each, so a sync of 4 µs reads as
  // 0.4.
  state.counters["bound_ratio"] = benchmark::Counter(static_cast<double>(state.iterations()) * 10e-6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IdleSync)->Name("host/sound/idle_sync")->Unit(benchmark::kMicrosecond);
