// The host's voice paths, as shares of the 2 ms control tick:
// - host/voices/press_release_95_held: one live glass press and its release
//   through the note bus with 95 voices held (bound 20 µs, 1 %);
// - host/voices/collect_4096_acks: one collection of 4096 voice
//   acknowledgements (bound 1 ms, 50 %);
// - host/midi/interpret_note_on: one note-on packet through the MIDI player
//   (bound 10 µs, 0.5 %);
// - host/chords/arp_tick: one chords tick of a cycling arpeggio (bound 5 µs,
//   0.25 %).
// "bound_ratio" is the measured mean over the bound: at most 1 passes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <utility>
#include <vector>

#include "bench/host_tick_share.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/control/midi_host.h"

namespace {

namespace ar = vorn_audio_render;
namespace bus = vorn_core::note_bus;

using vorn_bench::host_rig;
using vorn_bench::report_tick_share;

void press_release(benchmark::State& state) {
  auto r = host_rig();
  // A short release, so the renderer gives the slot back within a few blocks.
  auto sound = vorn_native_audio::control::default_sound;
  sound.release = 0.05;
  r.host->set_sound_for_test(sound);
  for (int i = 0; i < 95; ++i)
    if (!r.host->player_on_normalized(20 + i, 0.5)) std::abort();
  double spent = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r.host->player_on_normalized(120, 0.5));
    benchmark::DoNotOptimize(r.host->player_off(120));
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The renderer takes the commands and gives the ended voice's slot back.
    state.PauseTiming();
    for (int b = 0; b < 400 && r.host->session().held_leases() > 95; ++b) {
      r.render();
      (void)r.host->pump(r.host->now());
    }
    state.ResumeTiming();
  }
  report_tick_share(state, spent, 20e-6);
}
BENCHMARK(press_release)->Name("host/voices/press_release_95_held");

void collect_acks(benchmark::State& state) {
  auto r = host_rig();
  for (int i = 0; i < 32; ++i)
    if (!r.host->player_on_normalized(40 + i, 0.5)) std::abort();
  r.render();
  (void)r.host->pump(r.host->now());
  // 4096 voice commands in flight, each answered once.
  const auto answer_4096 = [&] {
    for (int i = 0; i < 4096; ++i) {
      const ar::voice::Command command = ar::voice::Release{{1 + static_cast<std::uint32_t>(i % 32), 1}, 0.0, 0.0, 0.0};
      if (!r.host->send(command)) std::abort();
    }
    r.render();
  };
  // The first collection also writes the 4096 records an interactive log
  // keeps; it is shown apart, and the timed ones find the log full.
  answer_4096();
  const auto f0 = std::chrono::steady_clock::now();
  (void)r.host->collect();
  state.counters["first_collect_ms"] = 1e3 * std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
  double spent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    answer_4096();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r.host->collect());
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  report_tick_share(state, spent, 1e-3);
}
BENCHMARK(collect_acks)->Name("host/voices/collect_4096_acks")->Iterations(20);

void interpret_note_on(benchmark::State& state) {
  auto r = host_rig();
  vorn_native_audio::control::midi_host::MidiPlayer player;
  const std::vector<std::uint8_t> on = {0x90, 60, 100};
  const std::vector<std::uint8_t> off = {0x80, 60, 0};
  double spent = 0;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(player.interpret(*r.host, on));
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    (void)player.interpret(*r.host, off);
    if (++n % 16 == 0)
      for (int b = 0; b < 4; ++b) {
        r.render();
        (void)r.host->pump(r.host->now());
      }
    state.ResumeTiming();
  }
  report_tick_share(state, spent, 10e-6);
}
BENCHMARK(interpret_note_on)->Name("host/midi/interpret_note_on");

void arp_tick(benchmark::State& state) {
  auto r = host_rig();
  vorn_core::chords::Settings settings;
  settings.shown = true;
  settings.key_mode = true;
  settings.performance = vorn_core::chords::Performance::Arp;
  if (!r.host->configure_chords(settings)) std::abort();
  const auto pressed = r.host->chord_press(60, 0.7);
  if (!pressed || !*pressed || !r.host->chords().performer.cycling()) std::abort();
  double spent = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.render();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r.host->chords_tick());
    spent += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    (void)r.host->pump(r.host->now());
    state.ResumeTiming();
  }
  report_tick_share(state, spent, 5e-6);
}
BENCHMARK(arp_tick)->Name("host/chords/arp_tick");

}  // namespace
