// The audio host's hot paths, as shares of the 2 ms control tick:
// - host/pump/idle: a tick with nothing due (bound 10 µs, 0.5 %);
// - host/send_command: one renderer command pushed and one trace record
//   offered (bound 200 ns, 0.01 %); building the record is the caller's and
//   is shown apart;
// - host/visuals/replay_96_32: the Reset and replay of 96 voices and 32
//   lights after a backlog (bound 50 µs, 2.5 %);
// - host/put_instrument/vorn-piano beside custom_set/stage_plan_commit: the
//   host's install against staging, noise, planning and commit alone on a
//   plain set (bound 1.2 ×); "ratio" is the host's mean over the plain one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/set/set.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/render/entropy.h"
#include "test-support/src/host/rig.h"

namespace {

namespace control = vorn_native_audio::control;
namespace json = vorn_base::json;

vorn_test::host::Rig rig() {
  auto made = vorn_test::host::make();
  if (!made) std::abort();
  return std::move(*made);
}

constexpr double tick_seconds = 0.002;

void share_of_tick(benchmark::State& state, double seconds_per_iteration) {
  state.counters["tick_share_%"] = 100.0 * seconds_per_iteration / tick_seconds;
}

void pump_idle(benchmark::State& state) {
  auto r = rig();
  double t = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    t += tick_seconds;
    benchmark::DoNotOptimize(r.host->pump(t));
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  share_of_tick(state, seconds / static_cast<double>(state.iterations()));
}
BENCHMARK(pump_idle)->Name("host/pump/idle");

void send_command(benchmark::State& state) {
  auto r = rig();
  const vorn_audio_render::voice::Command command = vorn_audio_render::voice::Release{{1, 1}, 0.0, 0.0, 0.0};
  std::int64_t n = 0;
  double spent = 0, sending = 0;
  double building = 0;
  for (auto _ : state) {
    // The caller builds its record; that cost is shown apart.
    const auto b0 = std::chrono::steady_clock::now();
    json::Value record{{"kind", "release"}, {"n", n}};
    const auto t0 = std::chrono::steady_clock::now();
    building += std::chrono::duration<double>(t0 - b0).count();
    benchmark::DoNotOptimize(r.host->send(command));
    const auto t1 = std::chrono::steady_clock::now();
    r.host->command(std::move(record));
    const auto t2 = std::chrono::steady_clock::now();
    sending += std::chrono::duration<double>(t1 - t0).count();
    spent += std::chrono::duration<double>(t2 - t0).count();
    if (++n % 4000 == 0) {
      state.PauseTiming();
      r.render();
      state.ResumeTiming();
    }
  }
  share_of_tick(state, spent / static_cast<double>(state.iterations()));
  state.counters["send_ns"] = 1e9 * sending / static_cast<double>(state.iterations());
  state.counters["command_ns"] = 1e9 * (spent - sending) / static_cast<double>(state.iterations());
  state.counters["build_record_ns"] = 1e9 * building / static_cast<double>(state.iterations());
}
BENCHMARK(send_command)->Name("host/send_command");

void replay(benchmark::State& state) {
  auto [sender, receiver] = control::visuals::channel(4096);
  control::VisualPublisher publisher(std::move(sender), 48000);
  for (std::uint32_t v = 0; v < 96; ++v)
    publisher.publish(control::visual::VoiceOn{60.0 + v % 40, vorn_core::note_bus::Owner::player(), v, 0.5}, 0, 0);
  for (std::uint32_t l = 0; l < 32; ++l)
    publisher.lights().insert_or_assign(l, control::VisualLight{vorn_core::note_bus::Owner::drums(), 36.0 + l, 0.5, 0.5, 0.4, false});
  double spent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    while (receiver.try_recv()) {
    }
    while (!publisher.reset_pending()) publisher.publish(control::visual::Move{60, 0, 0}, 0, 0);
    while (receiver.try_recv()) {
    }
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    publisher.flush(1, 0);
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (publisher.reset_pending()) state.SkipWithError("the replay did not fit");
  }
  share_of_tick(state, spent / static_cast<double>(state.iterations()));
}
BENCHMARK(replay)->Name("host/visuals/replay_96_32");

double plain_seconds = 0;

void stage_plan_commit(benchmark::State& state) {
  const std::string piano(*vorn_instrument::suite::suite("vorn-piano"));
  vorn_instrument::set::InstrumentSet set;
  double spent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto staged = set.stage("vorn-piano", piano);
    auto noise = vorn_native_audio::render::host_entropy(
        static_cast<std::size_t>(staged->custom.instrument.noise_frames(48000.0)));
    auto plan = staged->plan(*noise, vorn_base::ProcessSpec{48000.0});
    benchmark::DoNotOptimize(plan);
    benchmark::DoNotOptimize(set.commit(std::move(*staged)));
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  plain_seconds = spent / static_cast<double>(state.iterations());
}
BENCHMARK(stage_plan_commit)->Name("custom_set/stage_plan_commit");

void put_instrument(benchmark::State& state) {
  const std::string piano(*vorn_instrument::suite::suite("vorn-piano"));
  auto r = rig();
  double spent = 0;
  std::size_t installs = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r.host->put_instrument("vorn-piano", piano));
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The renderer takes the plans in now and then, as a device would
    // between ticks; rendering after every install would leave each timed
    // call with cold caches that the plain peer never sees.
    if (++installs % 32 == 0) {
      state.PauseTiming();
      r.render();
      r.acknowledge_plans();
      state.ResumeTiming();
    }
  }
  const double seconds = spent / static_cast<double>(state.iterations());
  if (plain_seconds > 0) state.counters["ratio"] = seconds / plain_seconds;
}
BENCHMARK(put_instrument)->Name("host/put_instrument/vorn-piano");

}  // namespace
