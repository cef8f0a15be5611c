// 96 held notes of the sampled piano voice beside 96 held notes of
// FluidSynth's piano and organ (General MIDI sound font), one second at
// 48 kHz in 256-frame blocks, reverb and chorus off, timed in this thread's
// CPU time in the same run. The figure is ns per note-frame: each of our
// notes is one stereo voice, each of theirs two mono voices. Ours render a
// block at a time; `ours_per_frame_ns` is the same notes one frame per call,
// `ours_mechanics_ns` the same notes with the piano mechanics on.
// The voice counts show every note sounding from the start to the end.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/src/pitch.h"
#include "bench/fluidsynth_peer.h"
#include "dsp/engine/src/engine.h"
#include "dsp/voices/src/piano/piano.h"
#include "test-support/src/engine/engine_voices.h"

namespace {

using vorn_dsp::piano::Key;
using vorn_dsp::piano::SampledProfile;
using vorn_dsp::piano::State;
using vorn_dsp::piano::VoiceSource;
using vorn_dsp::piano::resources::Bank;
using vorn_dsp::piano::resources::PreparedSample;
using vorn_dsp::piano::resources::SampleToken;

constexpr double rate = 48000.0;
constexpr int notes = 96;
constexpr int block = 256;
constexpr std::size_t block_frames = block;
constexpr int blocks = 188;  // just over one second
constexpr int roots = 30;

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Thirty stereo keys (layer 11) of 1.5 s at 44.1 kHz: decaying partials,
// slightly different on each side, so every voice resamples to 48 kHz.
Bank piano_bank() {
  Bank bank = Bank::create();
  constexpr double sample_rate = 44100.0;
  constexpr std::size_t frames = 66150;
  for (int k = 0; k < roots; ++k) {
    const int root = 21 + 3 * k;
    const double hz = vorn_base::hz_of_note(root);
    std::vector<float> l(frames), r(frames);
    for (std::size_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / sample_rate;
      const double e = 0.4 * std::exp(-1.5 * t);
      l[i] = static_cast<float>(e * (std::sin(2 * std::numbers::pi * hz * t) + 0.3 * std::sin(4 * std::numbers::pi * hz * t)));
      r[i] = static_cast<float>(e * (std::sin(2 * std::numbers::pi * hz * t + 0.2) + 0.25 * std::sin(6 * std::numbers::pi * hz * t)));
    }
    auto pcm = vorn_dsp::sample::Pcm::create(sample_rate, std::move(l), std::move(r));
    const SampleToken token{1, static_cast<std::uint16_t>(k + 1)};
    if (!pcm || !bank.install(PreparedSample{std::move(*pcm), token, Key{static_cast<std::uint8_t>(root), 11}})) std::abort();
  }
  return bank;
}

// `mechanics` adds what FluidSynth has no counterpart for: hammer and damper
// noise bands, width and pan.
SampledProfile profile(int note, bool mechanics) {
  SampledProfile p;
  if (mechanics) {
    p.hammer = {0.05, 2500.0, 1.2, 0.004};
    p.damper_noise = {0.02, 800.0, 0.9, 0.01};
    p.damper = 0.05;
    p.width = 0.8;
    p.pan = 0.1;
  }
  p.layers[0] = {1.0, 11};
  p.layer_count = 1;
  p.root = static_cast<std::uint8_t>(21 + 3 * (note % roots));
  p.speed = static_cast<float>(std::exp2(static_cast<double>(note / roots % 3) / 12.0));
  p.cutoff = 12000.0;
  p.lowpass_q = 0.7071;
  p.shelf_hz = 200.0;
  p.shelf_gain_db = 2.0;
  return p;
}

struct Ours {
  Bank bank = piano_bank();
  std::vector<State> voices;
  std::vector<std::array<VoiceSource, 2>> sources;
  std::array<float, block> left{};
  std::array<float, block> right{};

  void strike() {
    voices.clear();
    sources.assign(notes, {});
    for (int n = 0; n < notes; ++n) {
      auto s = State::with_profile(bank, 0, profile(n, mechanics), vorn_base::ProcessSpec{rate}, 0.0);
      if (!s) std::abort();
      voices.push_back(std::move(*s));
    }
  }

  std::array<float, block> voice_left{};
  std::array<float, block> voice_right{};
  bool per_frame = false;
  bool mechanics = false;

  // One second, each voice a block at a time (or a frame at a time) mixed
  // into one stereo block as a synthesiser does.
  void second() {
    for (int b = 0; b < blocks; ++b) {
      left.fill(0.0f);
      right.fill(0.0f);
      for (std::size_t v = 0; v < voices.size(); ++v) {
        if (per_frame) {
          for (std::size_t f = 0; f < block_frames; ++f) {
            const auto frame = voices[v].sample(bank, sources[v]);
            if (!frame) std::abort();
            voice_left[f] = frame->left;
            voice_right[f] = frame->right;
          }
        } else if (!voices[v].render(bank, sources[v], voice_left, voice_right)) {
          std::abort();
        }
        for (std::size_t f = 0; f < block_frames; ++f) {
          left[f] += voice_left[f];
          right[f] += voice_right[f];
        }
      }
      benchmark::DoNotOptimize(left.data());
      benchmark::DoNotOptimize(right.data());
    }
  }

  // Voices whose samples still play.
  int sounding() const {
    int n = 0;
    for (const State& s : voices) n += s.ended() ? 0 : 1;
    return n;
  }
};

struct Theirs {
  vorn_bench::FluidPeer peer;
  std::array<float, block> left{};
  std::array<float, block> right{};
  int voices_at_start = 0;
  int voices_at_end = 0;

  // Keys 12 to 107: each sounds two voices (left and right) for the whole
  // second in both programs; above 107 the piano's keys have one.
  void strike() {
    peer.strike(12, notes, 100);
    peer.render(left.data(), right.data(), block);  // lets the synthesiser start the voices
    voices_at_start = peer.voices();
  }
  void second() {
    for (int b = 0; b < blocks; ++b) {
      peer.render(left.data(), right.data(), block);
      benchmark::DoNotOptimize(left.data());
    }
    voices_at_end = peer.voices();
  }
};

template <typename Side>
double timed_second(Side& side) {
  side.strike();
  const double t0 = thread_seconds();
  side.second();
  return thread_seconds() - t0;
}

double per_note_frame(double seconds) { return seconds * 1e9 / (static_cast<double>(notes) * blocks * block); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Each iteration plays one second of each in turn; the counters are medians.
void beside_fluidsynth(benchmark::State& state) {
  Ours ours;
  Ours ours_per_frame;
  ours_per_frame.per_frame = true;
  Ours ours_mechanics;
  ours_mechanics.mechanics = true;
  Theirs piano;
  Theirs organ;
  for (const auto& [peer, program] : {std::pair{&piano, 0}, std::pair{&organ, 16}}) {
    if (const std::string why = peer->peer.open(program, 512); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
  }
  std::vector<double> a, b, c, d, m;
  for (auto _ : state) {
    a.push_back(timed_second(ours));
    d.push_back(timed_second(ours_per_frame));
    m.push_back(timed_second(ours_mechanics));
    b.push_back(timed_second(piano));
    c.push_back(timed_second(organ));
    state.SetIterationTime(a.back());
  }
  const double ours_ns = per_note_frame(median(a));
  const double piano_ns = per_note_frame(median(b));
  const double organ_ns = per_note_frame(median(c));
  state.counters["ours_ns"] = ours_ns;
  state.counters["ours_per_frame_ns"] = per_note_frame(median(d));
  state.counters["ours_mechanics_ns"] = per_note_frame(median(m));
  state.counters["ours_voices"] = ours.sounding();
  state.counters["fluid_piano_ns"] = piano_ns;
  state.counters["fluid_organ_ns"] = organ_ns;
  state.counters["over_fluid_piano"] = ours_ns / piano_ns;
  state.counters["over_fluid_organ"] = ours_ns / organ_ns;
  state.counters["fluid_piano_voices_start"] = piano.voices_at_start;
  state.counters["fluid_piano_voices_end"] = piano.voices_at_end;
  state.counters["fluid_organ_voices_start"] = organ.voices_at_start;
  state.counters["fluid_organ_voices_end"] = organ.voices_at_end;
  state.SetItemsProcessed(state.iterations() * notes * blocks * block);
}
BENCHMARK(beside_fluidsynth)
    ->Name("piano/96_notes_vs_fluidsynth/48k")
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// The same 96 notes through the engine, as a song plays them: each second a
// fresh engine (prepared outside the timing) strikes them anew (two velocity
// layers of the fixture's 1.5 s key, crossfaded, at or below their own speed over
// six tracks) and renders its 256-frame blocks to a summing sink, ended
// voices leaving between blocks; FluidSynth's piano strikes its 96 notes
// fresh each second beside it. Counters as above, per note-frame.
class SumSink final : public vorn_dsp::FrameSink {
 public:
  void frame(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, vorn_base::Frame f) noexcept override {
    sum += static_cast<double>(f.left) + static_cast<double>(f.right);
  }
  void block(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t, std::uint64_t, std::uint64_t at,
             vorn_base::ConstFrames x) noexcept override {
    for (std::size_t k = 0; k < x.size(); ++k) {
      vorn_base::Frame& m = mix[(static_cast<std::size_t>(at) + k) % block_frames];
      m.left += x[k].left;
      m.right += x[k].right;
    }
  }
  std::array<vorn_base::Frame, block_frames> mix{};
  double sum = 0.0;
};

struct ThroughEngine {
  std::unique_ptr<vorn_dsp::InstrumentEngine> engine;
  SumSink sink;
  int sounding_at_end = 0;
  bool failed = false;

  void strike() {
    namespace et = vorn_dsp::engine_test;
    auto boxed = vorn_dsp::InstrumentEngine::boxed({rate});
    if (!boxed || !et::prepare_engine(**boxed).ok()) std::abort();
    engine = std::move(*boxed);
    for (int n = 0; n < notes; ++n) {
      const auto i = static_cast<std::size_t>(n);
      if (et::start_sampled_piano(*engine, static_cast<std::uint32_t>(n + 1), 48.0 + static_cast<double>(n % 13), 0.0,
                                  i % et::fixture_tracks, et::piano_bus, 0.7) != vorn_dsp::status_success)
        std::abort();
    }
  }
  void second() {
    for (int b = 0; b < blocks; ++b) {
      engine->set_block_end_mark(engine->clock() + block_frames);
      if (!engine->render_routed_block(sink, block_frames)) failed = true;
      engine->finish_routed_block();
      benchmark::DoNotOptimize(sink.mix.data());
    }
    sounding_at_end = 0;
    for (std::size_t s = 0; s < vorn_dsp::topology::slots; ++s)
      if (engine->occupied(s) && !engine->voice(s).ended()) ++sounding_at_end;
  }
};

void through_engine_beside_fluidsynth(benchmark::State& state) {
  ThroughEngine ours;
  Theirs piano;
  if (const std::string why = piano.peer.open(0, 512); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  std::vector<double> a, b, ratios;
  for (auto _ : state) {
    a.push_back(timed_second(ours));
    b.push_back(timed_second(piano));
    ratios.push_back(a.back() / b.back());
    state.SetIterationTime(a.back());
  }
  if (ours.failed) state.SkipWithError("a routed frame failed");
  state.counters["ours_ns"] = per_note_frame(median(a));
  state.counters["fluid_piano_ns"] = per_note_frame(median(b));
  state.counters["over_fluid_piano"] = median(ratios);
  state.counters["ours_voices_end"] = ours.sounding_at_end;
  state.counters["fluid_piano_voices_start"] = piano.voices_at_start;
  state.counters["fluid_piano_voices_end"] = piano.voices_at_end;
}
BENCHMARK(through_engine_beside_fluidsynth)
    ->Name("piano/96_notes_through_engine_vs_fluidsynth/48k")
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);

}  // namespace
