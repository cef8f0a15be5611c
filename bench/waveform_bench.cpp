/*
 * Measures the cost of one oscillator frame at a steady and at a changing frequency, for a sine
 * and a saw table, and the cost of building a saw table. The two oscillator runs fetch a shared
 * table before their timed loops, so construction never counts towards a frame. Each run keeps its
 * own oscillator and frame counter across iterations.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>

#include "dsp/blocks/src/waveform.h"

namespace {

namespace wf = vorn_dsp::waveform;

// Both tables are built on the first call, whichever waveform is asked for, and later calls return
// the same objects. Anything but Sine gets the saw.
const wf::WaveTable& table(wf::Waveform w) {
  static auto sine = wf::WaveTable::canonical_sine(vorn_base::ProcessSpec{48000.0});
  static auto saw = wf::WaveTable::create(wf::Waveform::Saw, vorn_base::ProcessSpec{48000.0});
  auto& t = w == wf::Waveform::Sine ? sine : saw;
  if (!t) std::abort();
  return *t;
}

template <wf::Waveform W>
void oscillator_steady(benchmark::State& state) {
  const auto& t = table(W);
  const float f = 440.0f;
  const float inc = f * t.size_over_rate();
  wf::Oscillator osc;
  std::uint64_t frame = 0;
  for (auto _ : state) benchmark::DoNotOptimize(osc.next_with_increment(t, frame++, false, f, inc));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(oscillator_steady<wf::Waveform::Sine>)->Name("waveform/oscillator_frame/steady/sine/48k");
BENCHMARK(oscillator_steady<wf::Waveform::Saw>)->Name("waveform/oscillator_frame/steady/saw/48k");

// A vibrato: the frequency changes every frame, so every frame is read on its own.
template <wf::Waveform W>
void oscillator_modulated(benchmark::State& state) {
  const auto& t = table(W);
  wf::Oscillator osc;
  std::uint64_t frame = 0;
  for (auto _ : state) {
    // Sweeps from 440 to 455.75 Hz in steps of 0.25 over 64 frames, then jumps back.
    const float f = 440.0f + static_cast<float>(frame % 64) * 0.25f;
    benchmark::DoNotOptimize(osc.next_with_increment(t, frame++, true, f, f * t.size_over_rate()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(oscillator_modulated<wf::Waveform::Sine>)->Name("waveform/oscillator_frame/modulated/sine/48k");
BENCHMARK(oscillator_modulated<wf::Waveform::Saw>)->Name("waveform/oscillator_frame/modulated/saw/48k");

void table_build(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(wf::WaveTable::create(wf::Waveform::Saw, vorn_base::ProcessSpec{48000.0}));
}
BENCHMARK(table_build)->Name("waveform/table_build/saw/48k")->Unit(benchmark::kMillisecond);

}  // namespace
