/*
 * Measures what one output frame costs in the percussion voice, for synthesised and sampled pads,
 * and in the sampled piano voice. Voices and sample data are built before the timed loop, which
 * then renders either a single frame or the whole opening of a hit. In the single-frame benchmarks
 * a sound that has ended is restarted inside the loop, so rare restarts are part of the average.
 * Rendered frames are reported as items, which makes the rates comparable between the two shapes
 * of loop.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/voices/src/percussion/percussion_voice.h"
#include "dsp/voices/src/piano/piano.h"
#include "test-support/src/voices/voice_fixtures.h"

namespace {

using vorn_dsp::percussion::PadParams;
using vorn_dsp::percussion::SampleParams;
using vorn_dsp::percussion_voice::PercussionVoice;

constexpr double rate = 48000.0;

// `cycles` counts cycles per sample, not per second: 0.01 at 48000 is 480 Hz, and 0.007 is 336 Hz.
std::vector<float> tone(std::size_t n, double cycles, float amplitude) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * cycles * static_cast<double>(i)));
  }
  return v;
}

// One output frame per iteration; the hit restarts whenever it ends. The
// render cost is the one reported right after the start.
void synth_pad(benchmark::State& state, PadParams pad) {
  PercussionVoice v = *PercussionVoice::create(vorn_base::ProcessSpec{rate});
  v.start(pad, 1, 0.9f);
  const double cost = v.render_cost();
  for (auto _ : state) {
    if (v.ended()) v.start(pad, 1, 0.9f);
    // A synthesised pad reads no recording, so the render call gets a null sample.
    benchmark::DoNotOptimize(v.render(nullptr));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["render_cost"] = cost;
}
BENCHMARK_CAPTURE(synth_pad, kick, vorn_dsp::voice_fixture::kick(0.4f))->Name("percussion/synth_pad/kick/48k");
BENCHMARK_CAPTURE(synth_pad, snare, vorn_dsp::voice_fixture::plain_snare())->Name("percussion/synth_pad/snare/48k");

// The first 24 blocks of 256 output frames of a hit, where every layer still
// sounds and a kick's pitch sweeps (the sweep of the kick below lasts about
// 120 ms); the time per output frame.
void hit_start(benchmark::State& state, PadParams pad) {
  PercussionVoice v = *PercussionVoice::create(vorn_base::ProcessSpec{rate});
  // 24 * 256 is 6144 frames, or 128 ms at 48000, just long enough to hold the whole 120 ms sweep.
  constexpr int frames = 24 * 256;
  for (auto _ : state) {
    // Restarts the same voice each time, whether or not the last hit has ended, so every iteration
    // covers the same opening. The cost of the start is spread over the 6144 frames.
    v.start(pad, 1, 0.8f);
    for (int i = 0; i < frames; ++i) benchmark::DoNotOptimize(v.render(nullptr));
  }
  state.SetItemsProcessed(state.iterations() * frames);
}
// Works on a copy and changes only the sweep, so the gap between the two kick results is what the
// sweep costs.
PadParams still(PadParams p) {
  p.body_sweep = 0.0f;
  return p;
}
BENCHMARK_CAPTURE(hit_start, kick, vorn_dsp::voice_fixture::kick())->Name("percussion/hit_start/kick/48k");
BENCHMARK_CAPTURE(hit_start, still_kick, still(vorn_dsp::voice_fixture::kick()))
    ->Name("percussion/hit_start/kick_without_sweep/48k");
BENCHMARK_CAPTURE(hit_start, snare, vorn_dsp::voice_fixture::snare())->Name("percussion/hit_start/snare/48k");
BENCHMARK_CAPTURE(hit_start, hat, vorn_dsp::voice_fixture::hat(false))->Name("percussion/hit_start/closed_hat/48k");

void sample_pad(benchmark::State& state, float ratio, float drive, bool stereo) {
  // 96000 frames are 2 s at 48000. The second channel exists only for stereo, and the same flag
  // has to reach the voice at its start.
  auto pcm = *vorn_dsp::sample::Pcm::create(rate, tone(96000, 0.01, 0.5f),
                                           stereo ? std::optional(tone(96000, 0.007, 0.5f)) : std::nullopt);
  PadParams pad;
  pad.drive = drive;
  const SampleParams sp{{1, 1}, ratio, 0.5f, 0.7f, 1.0f};
  PercussionVoice v = *PercussionVoice::create(vorn_base::ProcessSpec{rate});
  // The start is told only the length and the channel layout. The audio itself is passed to each
  // render call, so both must describe the same recording.
  v.start_sample(pad, sp, pcm.frames(), stereo, 1, 0.9f);
  const double cost = v.render_cost();
  for (auto _ : state) {
    if (v.ended()) v.start_sample(pad, sp, pcm.frames(), stereo, 1, 0.9f);
    benchmark::DoNotOptimize(v.render(&pcm));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["render_cost"] = cost;
}
BENCHMARK_CAPTURE(sample_pad, unit_mono, 1.0f, 0.0f, false)->Name("percussion/sample_pad/unit_rate_mono/48k");
BENCHMARK_CAPTURE(sample_pad, pitched_stereo, 1.5f, 0.0f, true)->Name("percussion/sample_pad/pitched_stereo/48k");
BENCHMARK_CAPTURE(sample_pad, driven, 1.0f, 0.5f, false)->Name("percussion/sample_pad/driven_mono/48k");

// The sampled family reports no render cost of its own.
void sampled_piano(benchmark::State& state) {
  using namespace vorn_dsp::piano;
  resources::Bank bank = resources::Bank::create();
  auto soft = *vorn_dsp::sample::Pcm::create(rate, tone(480000, 0.01, 0.5f), tone(480000, 0.0101, 0.5f));
  auto loud = *vorn_dsp::sample::Pcm::create(rate, tone(480000, 0.01, 0.6f), tone(480000, 0.0099, 0.6f));
  (void)bank.install(resources::PreparedSample{std::move(soft), {1, 1}, {60, 7}});
  (void)bank.install(resources::PreparedSample{std::move(loud), {1, 2}, {60, 11}});
  SampledProfile p;
  // Layers 7 and 11 and root 60 are the keys the two samples were installed under above. The layer
  // count must match the filled entries.
  p.layers = {{{0.6, 7}, {0.4, 11}}};
  p.layer_count = 2;
  p.root = 60;
  p.cutoff = 9000.0;
  p.shelf_hz = 300.0;
  p.shelf_gain_db = 2.0;
  p.speed = 1.03f;
  p.hammer = {0.05, 2500.0, 1.2, 0.004};
  p.damper_noise = {0.02, 800.0, 0.9, 0.01};
  p.damper = 0.2;
  p.width = 0.8;
  p.pan = 0.2;
  // Kept as an untouched starting state, so a restart in the loop is a plain assignment and not
  // another build from the profile.
  const State fresh = *State::with_profile(bank, 0, p, vorn_base::ProcessSpec{rate}, 0.0);
  State s = fresh;
  std::array<VoiceSource, 2> voice{};
  for (auto _ : state) {
    if (s.ended()) s = fresh;
    benchmark::DoNotOptimize(s.sample(bank, voice));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(sampled_piano)->Name("piano/sampled_voice/two_layers_mechanics/48k");

}  // namespace
