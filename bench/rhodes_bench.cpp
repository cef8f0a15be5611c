/*
 * Times one frame of work for two kinds of voice: the tine voice, rendered through its bank's
 * tables, and the string voice, taken through its noise, mix and process steps. Both benchmarks
 * keep a frame counter that tells the voice where it is in its note, and both build a fresh voice
 * when the counter reaches 96000. Profiles and banks are made before the loop, but the restarts
 * fall inside the timed part, spread over 96000 frames. One iteration is one frame and counts as
 * one item.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "dsp/voices/src/ice/ice.h"
#include "dsp/voices/src/rhodes/rhodes.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace {

constexpr double rate = 48000.0;

// The plain tine with longer levels, a delay, a pickup and a felt ring.
vorn_dsp::rhodes::TineProfile tine_profile(vorn_dsp::rhodes::Pickup pickup) {
  namespace vf = vorn_dsp::voice_fixture;
  vorn_dsp::rhodes::TineProfile p = vf::plain_tine();
  // Replaces the fixture's release with the one a default profile carries.
  p.release = vorn_dsp::rhodes::TineProfile{}.release;
  p.tone_level = vf::stages(1.0f, 0.05f, 4.0);
  p.carrier_level = vf::stages(0.6f, 0.02f, 2.0);
  p.hammer_level = 0.3f;
  p.delay_time = 0.01f;
  p.delay_mix = 0.3f;
  p.pickup = pickup;
  p.pickup_offset = 0.6f;
  p.pickup_reed = 0.3f;
  p.lift = 0.5f;
  return p;
}

// One tine voice, note held then released into its felt ring, rendered
// frame by frame; the voice restarts every two seconds.
void rhodes_frame(benchmark::State& state, vorn_dsp::rhodes::Pickup pickup) {
  using namespace vorn_dsp::rhodes;
  const TineProfile profile = tine_profile(pickup);
  Bank bank = *Bank::create(1, vorn_dsp::voice_fixture::host_noise(profile.hammer, rate, 99), profile.hammer, vorn_base::ProcessSpec{rate});
  const Tables tables = bank.tables();
  auto start = [&] {
    State s = *State::create(60.0, 0.9, 0.0, profile, vorn_base::ProcessSpec{rate}, 0.0);
    return s;
  };
  State voice = start();
  std::array<Source, source_count> sources{};
  // Clears the whole array first, so nothing from the previous note survives a restart. Tone,
  // carrier and modulator share the fundamental, and the bell runs at seven times it, 1831.41 Hz.
  auto reset_sources = [&] {
    sources = {};
    for (std::size_t i : {std::size_t{Tone}, std::size_t{Carrier}, std::size_t{Modulator}}) sources[i].frequency = 261.63;
    sources[Bell].frequency = 261.63 * 7.0;
    sources[Tonebar].enabled = false;
  };
  reset_sources();
  std::uint64_t frame = 0;
  for (auto _ : state) {
    if (frame == 96000) {
      frame = 0;
      voice = start();
      reset_sources();
      bank.delay(0).reset();
    }
    // 24000 frames at 48 kHz is 0.5 s into the note. The counter returns to 0 at a restart, so
    // each cycle reaches this release once.
    if (frame == 24000) voice.release(0.5, 0.5, 0.3);
    benchmark::DoNotOptimize(tables.render(bank.delay(0), voice, frame++, sources, nullptr, 1.0f));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(rhodes_frame, curve, vorn_dsp::rhodes::Pickup::None)->Name("rhodes/voice_frame/curve/48k");
BENCHMARK_CAPTURE(rhodes_frame, pickup, vorn_dsp::rhodes::Pickup::Flux)->Name("rhodes/voice_frame/pickup/48k");

// The string voice's own per-frame work: thump, mix and chain tail (the
// oscillators belong to the generic voice and are fed as constants here).
void ice_frame(benchmark::State& state) {
  using namespace vorn_dsp::ice;
  vorn_dsp::blocks::NoiseBurst thump;
  thump.seconds = 0.02;
  thump.fade = vorn_dsp::blocks::Fade::power(1.5);
  thump.random = vorn_dsp::blocks::Random::seeded(7);
  StringProfile p;
  p.thump = thump;
  p.strings = {StringPair{0.5f, 0.3f}, StringPair{0.4f, 0.2f}, StringPair{0.3f, 0.1f}};
  p.partial_level = vorn_dsp::voice_fixture::stages(0.3f, 0.05f, 2.0, 0.01f, 0.01);
  p.amp = vorn_dsp::voice_fixture::stages(1.0f, 0.3f, 3.0, 0.5f, 0.01);
  p.thump_lowpass = {1200.0, 0.0, 0.0};
  p.high_shelf = {6000.0, 0.0, -2.0};
  p.highpass = {40.0, 0.0, 0.0};
  p.body_level = 0.3f;
  p.thump_level = 0.6f;
  const Bank bank = *Bank::create(thump, vorn_base::ProcessSpec{rate});
  State voice = *State::create(p, vorn_base::ProcessSpec{rate});
  // Slot 8 is only a placeholder here: the loop overwrites it with the thump before each mix.
  std::array<float, source_count> o = {0.1f, 0.2f, -0.1f, 0.3f, 0.05f, -0.2f, 0.1f, 0.15f, 0.0f};
  std::uint64_t frame = 0;
  for (auto _ : state) {
    if (frame == 96000) {
      frame = 0;
      voice = *State::create(p, vorn_base::ProcessSpec{rate});
    }
    // Time is derived from the counter rather than summed, so rounding does not build up: frame
    // 24000 gives exactly 0.5 s.
    const double t = static_cast<double>(frame) / rate;
    o[8] = voice.noise(bank.samples(), frame, true, 0.25, 3.0f);
    const float m = voice.mix(o, t);
    benchmark::DoNotOptimize(voice.process(bank, m, t));
    ++frame;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ice_frame)->Name("ice/voice_frame/48k");

}  // namespace
