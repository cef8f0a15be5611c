// The renderer's block cycle: `output_inner` for one 256-frame stereo buffer
// at 48 kHz with 96 voices, serially or with the track workers. Each block is
// timed on its own and reported as a share of its 5.33 ms; voices that end are
// restarted between blocks, outside the timing.
//
// The overhead figure renders the same voices through the same engine and
// mixer without the renderer around them, block for block in the same run,
// down the same path the renderer took for that block (the block announced to
// the engine; mixed a block at a time, or frame by frame when the renderer
// was): what the block cycle costs beyond the engine and the mixer.
//
// The decay figure starts the voices once and lets them ring out: the last
// blocks should cost no more than the first.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio-render/src/input/input.h"
#include "audio-render/src/parallel_tracks.h"
#include "audio-render/src/renderer/renderer.h"
#include "bench/block_timing.h"
#include "dsp/engine/src/engine.h"
#include "dsp/mixer/src/block.h"
#include "test-support/src/engine/engine_voices.h"

namespace {

namespace ar = vorn_audio_render;
namespace et = vorn_dsp::engine_test;

constexpr std::size_t frames = 256;
constexpr std::size_t voices = 96;
constexpr double block_seconds = static_cast<double>(frames) / 48000.0;

enum class Load : std::uint8_t { Sine, Wave };

std::uint8_t start(vorn_dsp::InstrumentEngine& e, Load load, std::size_t i) {
  const auto id = static_cast<std::uint32_t>(i + 1);
  const double note = static_cast<double>(40 + (i * 7) % 36);
  const std::uint64_t track = i % et::fixture_tracks;
  if (load == Load::Sine || i % 3 == 0) return et::start_sine(e, id, note, e.now(), track, et::plain_bus, 0.3 / 8);
  return (i % 3 == 1 ? et::start_saw : et::start_square)(e, id, note, e.now(), track, et::plain_bus, 0.3 / 8);
}

void restart_ended(vorn_dsp::InstrumentEngine& e, Load load) {
  for (std::size_t i = 0; i < voices; ++i) {
    const auto slot = e.slot_of(static_cast<std::uint32_t>(i + 1));
    if (slot && !e.voice(*slot).ended()) continue;
    start(e, load, i);
  }
}

// A device renderer with the engine fixture prepared; null when refused.
std::unique_ptr<ar::Prepared> renderer(std::size_t helpers) {
  auto p = ar::Renderer::prepare(48000, 0, true, true, {}, ar::offline_noise);
  if (!p) return nullptr;
  auto out = std::make_unique<ar::Prepared>(std::move(*p));
  // Set-up has already prepared the engine for the built-ins; the sine and
  // wave-table voices need nothing more of it.
  // What a voice start through the command ring would do: each track's
  // strip on the voices' bus.
  for (std::uint64_t k = 0; k < et::fixture_tracks; ++k)
    if (!out->renderer.mixer().activate(k, et::plain_bus)) return nullptr;
  if (helpers > 0)
    out->renderer.install_workers(ar::track_workers::TrackWorkers::start(helpers, false, 48000));
  return out;
}

// The engine and mixer alone, the way the block cycle feeds them: frame by
// frame, or into the mixer's capture of the block while `start` is set.
class MixSink final : public vorn_dsp::FrameSink {
 public:
  MixSink(vorn_dsp::mixer::Mixer& m, const vorn_dsp::InstrumentEngine& e) : mixer(m), engine(e) {}
  void frame(vorn_dsp::SourceKind kind, std::uint32_t voice, std::uint64_t track, std::uint64_t bus,
             vorn_base::Frame f) noexcept override {
    if (start) {
      block(kind, voice, track, bus, engine.clock(), vorn_base::ConstFrames(&f, 1));
      return;
    }
    ok = mixer.add(track, bus, f).has_value() && ok;
  }
  void block(vorn_dsp::SourceKind, std::uint32_t, std::uint64_t track, std::uint64_t bus, std::uint64_t first,
             vorn_base::ConstFrames x) noexcept override {
    ok = mixer.add_block(track, bus, static_cast<std::size_t>(first - *start), x).has_value() && ok;
  }
  vorn_dsp::mixer::Mixer& mixer;
  const vorn_dsp::InstrumentEngine& engine;
  std::optional<std::uint64_t> start;
  bool ok = true;
};

// One block of the engine and mixer without the renderer, by block when the
// renderer mixed its block that way.
void engine_and_mixer_block(vorn_dsp::InstrumentEngine& engine, vorn_dsp::mixer::Mixer& mixer, MixSink& sink,
                            bool by_block) {
  const std::uint64_t start = engine.clock();
  engine.set_block_end_mark(start + frames);
  if (by_block && mixer.begin_mix_block(frames)) {
    sink.start = start;
    sink.ok = engine.render_routed_block(sink, frames).has_value() && sink.ok;
    sink.start.reset();
    for (std::size_t i = 0; i < frames; ++i) mixer.next_mix_input_frame();
    vorn_dsp::mixer::block::InlineRunner runner;
    std::uint64_t completed = 0;
    mixer.prepare_mix_block(runner, completed);
    for (std::size_t i = 0; i < frames; ++i) benchmark::DoNotOptimize(mixer.process_with_monitor({}, {}, {}));
    return;
  }
  for (std::size_t i = 0; i < frames; ++i) {
    sink.ok = engine.render_routed_voices(sink).has_value() && sink.ok;
    benchmark::DoNotOptimize(mixer.process_with_monitor({}, {}, {}));
  }
}

using vorn_bench::timed;

void output_inner_96(benchmark::State& state, Load load) {
  const auto helpers = static_cast<std::size_t>(state.range(0));
  auto full = renderer(helpers);
  auto bare = renderer(0);
  if (!full || !bare) {
    state.SkipWithError("renderer or engine fixture refused");
    return;
  }
  full->port.shared()->audible.store(true);
  bare->renderer.mixer().set_muted(false);
  std::vector<float> buffer(2 * frames);
  const ar::input::InputBuses none;
  vorn_bench::BlockTiming rendered;
  vorn_bench::BlockTiming engine_and_mixer;
  MixSink sink(bare->renderer.mixer(), bare->renderer.engine());
  std::size_t block_mixed = 0;
  for (auto _ : state) {
    restart_ended(full->renderer.engine(), load);
    restart_ended(bare->renderer.engine(), load);
    const std::uint64_t mixed_before = full->port.shared()->mix_blocks.load();
    const double s = timed([&] { full->renderer.output_inner(std::span(buffer), 2, none, true, true, true); });
    const bool by_block = full->port.shared()->mix_blocks.load() != mixed_before;
    block_mixed += by_block ? 1 : 0;
    state.SetIterationTime(s);
    rendered.add(s);
    // Read the capture ring as the host would, outside the timing.
    while (full->port.capture().pop()) {
    }
    if (helpers == 0) {
      engine_and_mixer.add(timed(
          [&] { engine_and_mixer_block(bare->renderer.engine(), bare->renderer.mixer(), sink, by_block); }));
    }
  }
  if (const auto code = full->port.shared()->fault(); code != 0 || !sink.ok) {
    const std::string why = "the render faulted: code " + std::to_string(code) + (sink.ok ? "" : ", bare mixer refused");
    state.SkipWithError(why.c_str());
  }
  state.counters["mean_share"] = rendered.mean() / block_seconds;
  state.counters["worst_share"] = rendered.worst / block_seconds;
  if (helpers == 0) {
    state.counters["overhead_share"] = (rendered.mean() - engine_and_mixer.mean()) / block_seconds;
    state.counters["block_mixed"] =
        static_cast<double>(block_mixed) / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  }
}

// Voices started once and left to decay: the cost of the last tenth of the
// blocks over the first tenth.
void output_inner_decay(benchmark::State& state) {
  std::vector<float> buffer(2 * frames);
  const ar::input::InputBuses none;
  constexpr std::size_t blocks = 940;  // 5 s
  double ratio = 0.0;
  for (auto _ : state) {
    auto fresh = renderer(0);
    if (!fresh) {
      state.SkipWithError("renderer or engine fixture refused");
      return;
    }
    for (std::size_t i = 0; i < voices; ++i) start(fresh->renderer.engine(), Load::Sine, i);
    std::vector<double> times;
    times.reserve(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      times.push_back(timed([&] { fresh->renderer.output_inner(std::span(buffer), 2, none, true, true, true); }));
      while (fresh->port.capture().pop()) {
      }
    }
    const std::size_t tenth = blocks / 10;
    double first = 0.0;
    double last = 0.0;
    for (std::size_t b = 0; b < tenth; ++b) {
      first += times[b];
      last += times[blocks - tenth + b];
    }
    ratio = last / first;
    state.SetIterationTime(first + last);
  }
  state.counters["last_over_first"] = ratio;
}

}  // namespace

BENCHMARK_CAPTURE(output_inner_96, modal_sine, Load::Sine)
    ->Name("render/output_inner/96_modal_sine/256_frame_block/48k")
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(output_inner_96, wave_mix, Load::Wave)
    ->Name("render/output_inner/96_sine_saw_square/256_frame_block/48k")
    ->ArgName("workers")
    ->Arg(0)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(output_inner_decay)
    ->Name("render/output_inner/96_modal_sine_decay/5s/48k")
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
