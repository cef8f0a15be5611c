// The offline song render end to end (prepare, walk, render, cut; the caller
// compiles the instrument once, outside the loop):
// one glass note, and 96 glass voices at once. "x_real_time" is seconds of
// audio rendered per second of wall time; the README's live engine figure is
// the bound the 96-voice render aims at. "lab/render_song/idle" is the cost
// of a frame in which nothing sounds: a song of 10 s of silence less one of
// none, rounds paired, over the frames between them (bound 0.1 us).
// "lab/render_song/silence/vorn-piano" is what 30 s of silence after the
// notes costs against 30 s of playing (bound 0.2).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iterator>
#include <optional>
#include <vector>

#include "instrument-lab/src/render/song.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/instrument.h"

namespace {

namespace render = vorn_instrument_lab::render;
using vorn_instrument_lab::phrase::Note;

render::Song glass_song(std::size_t voices) {
  render::Song song;
  vorn_instrument_lab::phrase::Phrase phrase;
  for (std::size_t i = 0; i < voices; ++i)
    phrase.notes.push_back(Note{static_cast<double>(40 + (i * 7) % 36), 0.6, 0.0, 1.5});
  phrase.tail = 0.5;
  song.lead = render::Lead{render::Definition{vorn_dsp::instrument::Instrument::Glass}, phrase};
  return song;
}

void render_song(benchmark::State& state) {
  const render::Song song = glass_song(static_cast<std::size_t>(state.range(0)));
  const auto instrument = render::compile(render::lead_definition(song));
  if (!instrument) {
    state.SkipWithError(instrument.error().c_str());
    return;
  }
  double audio = 0.0, wall = 0.0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = render::render_song(song, *instrument, {}, std::nullopt);
    const auto t1 = std::chrono::steady_clock::now();
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    audio += static_cast<double>(out->left.size()) / out->rate;
    wall += std::chrono::duration<double>(t1 - t0).count();
    benchmark::DoNotOptimize(out->left.data());
  }
  state.counters["x_real_time"] = wall > 0 ? audio / wall : 0.0;
}

double render_seconds(const render::Song& song, const vorn_instrument::compile::CompiledInstrument& instrument,
                      std::size_t& frames) {
  const auto t0 = std::chrono::steady_clock::now();
  auto out = render::render_song(song, instrument, {}, std::nullopt);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  frames = out ? out->left.size() : 0;
  benchmark::DoNotOptimize(out);
  return s;
}

void idle_frame(benchmark::State& state) {
  render::Song none;
  none.audio_tail = 0.0;
  render::Song silence;
  silence.audio_tail = 10.0;
  const auto instrument = render::compile(render::lead_definition(silence));
  if (!instrument) {
    state.SkipWithError(instrument.error().c_str());
    return;
  }
  std::vector<double> per_frame;
  for (auto _ : state) {
    std::size_t short_frames = 0, long_frames = 0;
    const double a = render_seconds(none, *instrument, short_frames);
    const double b = render_seconds(silence, *instrument, long_frames);
    if (long_frames <= short_frames) {
      state.SkipWithError("the silent song rendered no frames");
      return;
    }
    per_frame.push_back((b - a) / static_cast<double>(long_frames - short_frames));
  }
  std::ranges::sort(per_frame);
  state.counters["us_per_frame"] = per_frame[per_frame.size() / 2] * 1e6;
}

// What a render pays around its frames: one note of one frame and no tail,
// so that the walk is the pre-roll and the latency alone. "CPU" is the
// process's, the mixer's build beside the engine's included.
void fixed_part(benchmark::State& state, const render::Definition& definition) {
  render::Song song;
  vorn_instrument_lab::phrase::Phrase phrase;
  phrase.notes.push_back(Note{60.0, 0.6, 0.0, 1.0 / 48000.0});
  phrase.tail = 0.0;
  song.lead = render::Lead{definition, phrase};
  const auto instrument = render::compile(render::lead_definition(song));
  if (!instrument) {
    state.SkipWithError(instrument.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = render::render_song(song, *instrument, {}, std::nullopt);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->left.data());
  }
}

void fixed_glass(benchmark::State& state) { fixed_part(state, render::Definition{vorn_dsp::instrument::Instrument::Glass}); }

void fixed_piano(benchmark::State& state) {
  fixed_part(state, render::Definition{std::string(*vorn_instrument::suite::suite("vorn-piano"))});
}

// What the resonator piano costs once its notes are over: 30 s of playing,
// then the same with 30 s of silence after the last note; "silence_ratio" is
// the CPU of those silent 30 s over that of the 30 s of playing, rounds
// paired, the median taken (bound 0.2). Every other round renders the two in
// the other order, so that a load that rises or falls through a round weighs
// on both sides alike; "silence_ratio_low" and "silence_ratio_high" are the
// least and the most of the rounds.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void piano_silence(benchmark::State& state) {
  constexpr double playing = 30.0;
  render::Song song;
  vorn_instrument_lab::phrase::Phrase phrase;
  static constexpr double keys[] = {48, 55, 60, 64, 67, 72, 76, 79, 72, 67, 64, 60, 55, 52};
  for (std::size_t i = 0; 0.25 * static_cast<double>(i) + 0.5 <= playing; ++i) {
    phrase.notes.push_back(Note{keys[i % std::size(keys)], i % 4 == 0 ? 0.8 : 0.6, 0.25 * static_cast<double>(i), 0.5});
  }
  phrase.tail = 0.0;
  song.lead = render::Lead{render::Definition{std::string(*vorn_instrument::suite::suite("vorn-piano"))}, phrase};
  render::Song with_silence = song;
  with_silence.lead->phrase.tail = playing;
  const auto instrument = render::compile(render::lead_definition(song));
  if (!instrument) {
    state.SkipWithError(instrument.error().c_str());
    return;
  }
  std::vector<double> ratios;
  // Both renders of a round are kept until its end, whichever comes first.
  using Out = decltype(render::render_song(song, *instrument, {}, std::nullopt));
  const auto timed = [&](const render::Song& s, double& seconds, std::optional<Out>& kept) {
    const double t0 = process_cpu_seconds();
    kept.emplace(render::render_song(s, *instrument, {}, std::nullopt));
    seconds = process_cpu_seconds() - t0;
    if (!*kept) {
      state.SkipWithError(kept->error().c_str());
      return false;
    }
    benchmark::DoNotOptimize((*kept)->left.data());
    return true;
  };
  for (auto _ : state) {
    double play = 0.0, both = 0.0;
    std::optional<Out> a, b;
    const bool first = ratios.size() % 2 == 0;
    const bool done = first ? timed(song, play, a) && timed(with_silence, both, b)
                            : timed(with_silence, both, b) && timed(song, play, a);
    if (!done) return;
    ratios.push_back(play > 0.0 ? (both - play) / play : 0.0);
  }
  std::ranges::sort(ratios);
  state.counters["silence_ratio"] = ratios[ratios.size() / 2];
  state.counters["silence_ratio_low"] = ratios.front();
  state.counters["silence_ratio_high"] = ratios.back();
}

}  // namespace

BENCHMARK(piano_silence)->Name("lab/render_song/silence/vorn-piano")->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(fixed_glass)->Name("lab/render_song/fixed/glass")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(fixed_piano)->Name("lab/render_song/fixed/vorn-piano")->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(idle_frame)->Name("lab/render_song/idle")->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(render_song)->Name("lab/render_song/glass")->Arg(1)->Arg(96)->Unit(benchmark::kMillisecond);
