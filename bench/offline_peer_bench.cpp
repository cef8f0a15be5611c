// The offline render host beside FluidSynth's fast render on the same notes:
// 12 and 96 notes held 10 s, a melody of 80 notes over 11 s and one of 472
// notes over 56 s, at 48 kHz. Ours is `render_song` end to end (prepare,
// walk, render, cut; the instrument compiled once outside); the peer is
// libfluidsynth in this process with FluidR3_GM's grand piano, reverb and
// chorus off, one core, its notes struck and released at the block they fall
// in, rendering as fast as it can. The two run in turn, rounds paired, so a
// change of load strikes both. "x_real_time" is ours, "peer_x_real_time"
// FluidSynth's, "vs_fluidsynth" our wall time over its (median of rounds).
// "render_bits" is a 32-bit digest of the render's samples, to compare the
// bits of two builds. Each round also renders with the helpers (half the
// cores this process may run on, which `taskset` sets) and times
// the process's CPU: "cpu_vs_fluidsynth" and "helpers_..." are those ratios,
// "helpers_cpu_vs_alone" the CPU the helpers cost over the render alone,
// "helpers_x_real_time" the render with the helpers against the clock.
// Each round renders a third time with the output guard on a thread of its
// own (no voice helpers): "staged_vs_fluidsynth", "staged_cpu_vs_alone", and
// "staged_blocks", how many blocks' guard went to that thread, and
// "staged_waits", how often the render then slept for a guard not yet done.
// A fourth render has the helpers and the mix stage, the block pipeline:
// block k + 1's mixer and block k's output guard each on a thread of its own
// while block k + 2's voices render: "pipelined_vs_fluidsynth",
// "pipelined_cpu_vs_alone", "pipelined_blocks", the blocks mixed there, and
// "pipelined_waits", how often the render slept for blocks not yet mixed.
// A fifth has the mix stage without the helpers, the three stages alone:
// "stages_vs_fluidsynth", "stages_cpu_vs_alone" and "stages_waits".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <string_view>
#include <vector>

#include "base/src/fnv1a.h"
#include "bench/fluidsynth_peer.h"
#include "instrument-lab/src/render/song.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/compile/instrument.h"

namespace {

namespace render = vorn_instrument_lab::render;
using vorn_instrument_lab::phrase::Note;
using vorn_instrument_lab::phrase::Phrase;

constexpr double rate = 48000.0;

Phrase held(std::size_t count) {
  Phrase p;
  for (std::size_t i = 0; i < count; ++i) p.notes.push_back(Note{static_cast<double>(36 + (i * 7) % 60), 0.6, 0.0, 10.0});
  p.tail = 1.0;
  return p;
}

Phrase melody(std::size_t count, double seconds) {
  Phrase p;
  const double step = seconds / static_cast<double>(count);
  for (std::size_t i = 0; i < count; ++i)
    p.notes.push_back(Note{48.0 + static_cast<double>((i * 7) % 37), 0.5 + 0.1 * static_cast<double>(i % 5),
                           step * static_cast<double>(i), step * 0.85});
  p.tail = 1.0;
  return p;
}

Phrase note_set(std::int64_t which) {
  switch (which) {
    case 0: return held(12);
    case 1: return held(96);
    case 2: return melody(80, 11.0);
    default: return melody(472, 56.0);
  }
}

// Seconds of FluidSynth rendering the phrase in 256-frame blocks, its events
// at the block they fall in, as long as ours renders (the last release and
// the tail).
double fluid_seconds(vorn_bench::FluidPeer& peer, const Phrase& phrase, std::size_t frames) {
  struct Event {
    std::size_t frame;
    int key;
    bool on;
    int velocity;
  };
  std::vector<Event> events;
  for (const Note& n : phrase.notes) {
    const int key = static_cast<int>(std::lround(n.key));
    const int velocity = std::clamp(static_cast<int>(std::lround(n.velocity * 127.0)), 1, 127);
    events.push_back({static_cast<std::size_t>(n.start * rate), key, true, velocity});
    events.push_back({static_cast<std::size_t>((n.start + n.duration) * rate), key, false, 0});
  }
  std::ranges::stable_sort(events, {}, &Event::frame);
  std::vector<float> left(256), right(256);
  peer.strike(0, 0, 0);
  const auto t0 = std::chrono::steady_clock::now();
  std::size_t next = 0;
  for (std::size_t at = 0; at < frames; at += 256) {
    for (; next < events.size() && events[next].frame < at + 256; ++next)
      peer.note(events[next].key, events[next].on, events[next].velocity);
    peer.render(left.data(), right.data(), 256);
    benchmark::DoNotOptimize(left.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::ranges::nth_element(v, v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
  return v[v.size() / 2];
}

void offline_peer(benchmark::State& state, const render::Definition& definition) {
  render::Song song;
  song.lead = render::Lead{definition, note_set(state.range(0))};
  const auto instrument = render::compile(render::lead_definition(song));
  if (!instrument) {
    state.SkipWithError(instrument.error().c_str());
    return;
  }
  vorn_bench::FluidPeer peer;
  if (const std::string why = peer.open(0, 256); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  render::Song helped = song;
  helped.helpers = true;
  render::Song staged = song;
  staged.guard_stage = true;
  render::Song pipelined = helped;
  pipelined.mix_stage = true;
  render::Song stages = song;
  stages.mix_stage = true;
  double piped_blocks = 0.0, piped_waits = 0.0, stage_waits = 0.0;
  double staged_blocks = 0.0, staged_waits = 0.0;
  double audio = 0.0, ours = 0.0, theirs = 0.0, ours_helped = 0.0;
  std::uint64_t digest = 0;
  std::vector<double> walls, cpus, helped_walls, helped_cpus, cpu_growth, staged_walls, staged_growth;
  std::vector<double> piped_walls, piped_growth, stage_walls, stage_growth;
  const auto bytes = [](const std::vector<float>& v) {
    return std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
  };
  bool same = true;
  for (auto _ : state) {
    // One round: ours alone, ours with helpers, then the peer, each timed
    // for wall and for the process's CPU.
    const auto timed = [&](const render::Song& which, double& wall, double& cpu) {
      const double c0 = process_cpu_seconds();
      const auto t0 = std::chrono::steady_clock::now();
      auto out = render::render_song(which, *instrument, {}, std::nullopt);
      wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      cpu = process_cpu_seconds() - c0;
      return out;
    };
    double a = 0.0, ca = 0.0, h = 0.0, ch = 0.0;
    auto out = timed(song, a, ca);
    if (!out) {
      state.SkipWithError(out.error().c_str());
      return;
    }
    auto many = timed(helped, h, ch);
    if (!many) {
      state.SkipWithError(many.error().c_str());
      return;
    }
    double s = 0.0, cs = 0.0;
    auto piped = timed(staged, s, cs);
    if (!piped) {
      state.SkipWithError(piped.error().c_str());
      return;
    }
    double p = 0.0, cp = 0.0;
    auto both = timed(pipelined, p, cp);
    if (!both) {
      state.SkipWithError(both.error().c_str());
      return;
    }
    double t = 0.0, ct = 0.0;
    auto three = timed(stages, t, ct);
    if (!three) {
      state.SkipWithError(three.error().c_str());
      return;
    }
    piped_blocks = static_cast<double>(both->staged_blocks);
    piped_waits = static_cast<double>(both->staged_waits);
    stage_waits = static_cast<double>(three->staged_waits);
    same = same && out->left == many->left && out->right == many->right && out->left == piped->left &&
           out->right == piped->right && out->left == both->left && out->right == both->right &&
           out->left == three->left && out->right == three->right;
    staged_blocks = static_cast<double>(piped->staged_blocks);
    staged_waits = static_cast<double>(piped->staged_waits);
    const double b = fluid_seconds(peer, song.lead->phrase, out->left.size());
    audio += static_cast<double>(out->left.size()) / rate;
    ours += a;
    ours_helped += h;
    theirs += b;
    if (b > 0.0) {
      walls.push_back(a / b);
      cpus.push_back(ca / b);
      helped_walls.push_back(h / b);
      helped_cpus.push_back(ch / b);
      staged_walls.push_back(s / b);
      piped_walls.push_back(p / b);
      stage_walls.push_back(t / b);
    }
    if (ca > 0.0) cpu_growth.push_back(ch / ca);
    if (ca > 0.0) staged_growth.push_back(cs / ca);
    if (ca > 0.0) piped_growth.push_back(cp / ca);
    if (ca > 0.0) stage_growth.push_back(ct / ca);
    digest = vorn_base::fnv1a64(bytes(out->left)) ^ (vorn_base::fnv1a64(bytes(out->right)) * vorn_base::fnv1a64_prime);
    benchmark::DoNotOptimize(out->left.data());
    benchmark::DoNotOptimize(many->left.data());
  }
  if (!same) state.SkipWithError("the render with helpers, the guard stage or the mix stage differs from the render alone");
  state.counters["x_real_time"] = ours > 0 ? audio / ours : 0.0;
  state.counters["helpers_x_real_time"] = ours_helped > 0 ? audio / ours_helped : 0.0;
  // Folded to 32 bits, which a counter holds exactly.
  state.counters["render_bits"] = static_cast<double>((digest ^ (digest >> 32)) & 0xffffffffu);
  state.counters["peer_x_real_time"] = theirs > 0 ? audio / theirs : 0.0;
  // Medians of the rounds; the peer renders on one thread, so its wall is its CPU.
  state.counters["vs_fluidsynth"] = median(walls);
  state.counters["cpu_vs_fluidsynth"] = median(cpus);
  state.counters["helpers_vs_fluidsynth"] = median(helped_walls);
  state.counters["helpers_cpu_vs_fluidsynth"] = median(helped_cpus);
  state.counters["helpers_cpu_vs_alone"] = median(cpu_growth);
  state.counters["staged_vs_fluidsynth"] = median(staged_walls);
  state.counters["staged_cpu_vs_alone"] = median(staged_growth);
  state.counters["staged_blocks"] = staged_blocks;
  state.counters["staged_waits"] = staged_waits;
  state.counters["pipelined_vs_fluidsynth"] = median(piped_walls);
  state.counters["pipelined_cpu_vs_alone"] = median(piped_growth);
  state.counters["pipelined_blocks"] = piped_blocks;
  state.counters["pipelined_waits"] = piped_waits;
  state.counters["stages_vs_fluidsynth"] = median(stage_walls);
  state.counters["stages_cpu_vs_alone"] = median(stage_growth);
  state.counters["stages_waits"] = stage_waits;
}

void glass(benchmark::State& state) {
  offline_peer(state, render::Definition{vorn_dsp::instrument::Instrument::Glass});
}

void vorn_piano(benchmark::State& state) {
  offline_peer(state, render::Definition{std::string(*vorn_instrument::suite::suite("vorn-piano"))});
}

void rhodes(benchmark::State& state) {
  offline_peer(state, render::Definition{vorn_dsp::instrument::Instrument::Rhodes});
}

void vorn_strings(benchmark::State& state) {
  offline_peer(state, render::Definition{std::string(*vorn_instrument::suite::suite("vorn-strings"))});
}

// Arguments: 0 twelve held, 1 ninety-six held, 2 the 80-note melody, 3 the 472-note melody.
BENCHMARK(glass)->Name("lab/offline_peer/glass")->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(vorn_piano)->Name("lab/offline_peer/vorn-piano")->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(rhodes)->Name("lab/offline_peer/rhodes")->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(vorn_strings)->Name("lab/offline_peer/vorn-strings")->DenseRange(0, 3)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
