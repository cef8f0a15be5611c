// What a voice start and a voice command cost on the audio thread when the
// engine already holds 95 sounding voices: each start scans every slot
// (duplicates, free slot, same-key voices), so a full engine is the dear case.
// Each iteration starts one voice into the last free slot and ends it again.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "base/src/frame_of.h"
#include "dsp/engine/src/engine.h"
#include "test-support/src/engine/engine_start_support.h"

namespace {

namespace st = vorn_dsp::start_test;
using vorn_dsp::InstrumentEngine;
using vorn_dsp::VoiceCommand;

constexpr std::uint32_t held = 95;
constexpr std::uint32_t probe = 1000;

VoiceCommand end_voice(std::uint32_t id) { return vorn_dsp::steer::EndVoice{id}; }

std::unique_ptr<InstrumentEngine> percussion_engine() {
  auto e = st::engine();
  if (e->prepare_percussion_voices() != vorn_dsp::status_success) return nullptr;
  for (std::uint32_t i = 0; i < held; ++i) {
    vorn_dsp::to_status(e->start_percussion(i + 1, st::note(36), st::drum(static_cast<std::uint8_t>(i % 8)), vorn_base::TrackIndex{0}, i % 27));
  }
  return e;
}

void BM_StartPercussion(benchmark::State& state) {
  auto e = percussion_engine();
  const auto drum = st::drum(36);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn_dsp::to_status(e->start_percussion(probe, st::note(36, 0.5), drum, vorn_base::TrackIndex{0}, 0)));
    e->strike_percussion_at(vorn_base::frame_of(0.5, 48000.0));
    benchmark::DoNotOptimize(e->command(end_voice(probe)));
  }
}
BENCHMARK(BM_StartPercussion)->Name("engine/start_strike_end/percussion/95_held/48k");

void BM_StartResonator(benchmark::State& state) {
  auto e = st::engine();
  e->prepare_resonator_voices();
  const auto tables = st::piano_tables();
  vorn_dsp::resonator_voice::ResonatorProfile piano;
  piano.sympathy = 0.3;
  for (std::uint32_t i = 0; i < held; ++i) vorn_dsp::to_status(e->start_resonator(i + 1, st::note(60), piano, tables, vorn_base::TrackIndex{0}, i % 27));
  for (auto _ : state) {
    benchmark::DoNotOptimize(vorn_dsp::to_status(e->start_resonator(probe, st::note(60), piano, tables, vorn_base::TrackIndex{0}, 0)));
    benchmark::DoNotOptimize(e->command(end_voice(probe)));
  }
}
BENCHMARK(BM_StartResonator)->Name("engine/start_end/resonator/95_held/48k");

void BM_BendCommand(benchmark::State& state) {
  auto e = st::engine();
  const auto plain = st::plain();
  for (std::uint32_t i = 0; i < held + 1; ++i) vorn_dsp::to_status(e->start_profile(i + 1, st::note(60), plain, vorn_base::TrackIndex{0}, i % 27));
  vorn_dsp::steer::BendVoice bend{held + 1, 0.0};  // the last slot
  double value = 0.0;
  for (auto _ : state) {
    bend.value = value;
    value = value > 1.0 ? -1.0 : value + 0.01;
    benchmark::DoNotOptimize(e->command(bend));
  }
}
BENCHMARK(BM_BendCommand)->Name("engine/command/bend/96_voices/48k");

}  // namespace
