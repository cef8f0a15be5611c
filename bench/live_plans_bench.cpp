/*
 * Times one poll of a plan set whose buses have all been removed while their voices still sound.
 * Setup compiles one instrument, installs a plan in every slot, starts eight voices on each and
 * only then removes the slots. The timed loop polls without rendering any audio in between, so the
 * load built by the setup is what each poll meets. Outcomes go to a sink that only counts them.
 */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "audio-render/src/live/plans.h"
#include "dsp/engine/src/engine.h"
#include "instrument/src/chain/compiled.h"
#include "instrument/src/compile/document.h"
#include "instrument/src/live/plan.h"

namespace {

using namespace vorn_instrument;
namespace live = vorn_audio_render::live;

constexpr double rate = 48000.0;

constexpr std::string_view sine = R"({"format": "vorn.instrument/1", "id": "bench-sine", "name": "Sine",
  "gm_program": 0, "license": "CC0-1.0",
  "voice": {"sources": [{"type": "modal", "modes": [{"ratio": 1, "level": 1}]}],
            "chain": [{"type": "lowpass", "cutoff": 8000}], "envelope": {"level": 0.5}},
  "bus": [{"type": "compressor", "preset": "suite"}, {"type": "trim", "balance_db": 0}],
  "controls": {"attack": {"seconds": "attack"}, "release": {"seconds": "release", "inverse": "heard"}}})";

class Drop final : public live::OutcomeSink {
 public:
  // Takes the outcome by rvalue reference but moves nothing out of it, so its destruction stays
  // with the caller.
  void push(live::Outcome&&) noexcept override { ++count; }
  std::size_t count = 0;
};

// The poll every render block makes in its worst steady state: twelve
// released buses, each still sounding with eight of the 96 voices, so every
// entry scans the whole engine. Its share of a 256-frame block at 48 kHz
// (5.33 ms) is reported; it should stay far below 1 %.
void BM_LivePlansPoll(benchmark::State& state) {
  const auto instrument = compile::compile(sine).value();
  auto engine = vorn_dsp::InstrumentEngine::boxed({rate}).value();
  live::Plans plans({rate});
  Drop out;
  chain::NoFiles files;
  for (std::uint32_t s = 0; s < live::plan_slots; ++s) {
    auto plan = live::Plan::with_chain(s, s + 1, instrument, {}, vorn_base::ProcessSpec{rate}, std::nullopt, files).value();
    plans.install(*engine, std::make_unique<live::Plan>(std::move(plan)), out);
  }
  // Voice ids start at 1 and run on across the slots: slot 3 gets 25 to 32.
  std::uint32_t voice = 1;
  for (std::uint32_t s = 0; s < live::plan_slots; ++s) {
    for (int k = 0; k < 8; ++k, ++voice) {
      vorn_dsp::VoiceParams note;
      note = {48.0 + k, 0.8, 0.0, 0.3, 1.0, 1.0, 0.01};
      // The slot and s + 1 repeat the pair its plan was built with above; change both places
      // together.
      if (!plans.start_adjusted(*engine, voice, s, s + 1, note, {}, {}, false, vorn_base::TrackIndex{})) {
        state.SkipWithError("voice refused");
        return;
      }
    }
    plans.remove(s, out);
  }
  // A separate clock around the whole loop, since the share below needs seconds per poll as a
  // plain number.
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    plans.poll(*engine, out);
    benchmark::ClobberMemory();
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - began;
  const double per_poll = spent.count() / static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  // 256 / 48000 is 5.33 ms, so a poll of 5.33 us reports 0.1.
  state.counters["block_share_pct"] = 100.0 * per_poll / (256.0 / rate);
}
BENCHMARK(BM_LivePlansPoll)->Name("live_plans/poll/12_releasing_96_voices");

}  // namespace
