// Per-frame cost of the modulation and delay blocks at 48 kHz, each at its
// default parameters (and the ensemble chorus and through-zero flanger beside
// the plain modes), fed a 220 Hz sine with a little noise.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "base/src/frame.h"
#include "bench/chain_block_input.h"
#include "dsp/chain/src/chorus.h"
#include "dsp/chain/src/delay.h"
#include "dsp/chain/src/flanger.h"
#include "dsp/chain/src/motion.h"
#include "dsp/chain/src/motor.h"
#include "dsp/chain/src/phaser.h"
#include "dsp/chain/src/rotary.h"
#include "dsp/chain/src/scanner.h"
#include "dsp/chain/src/tape.h"
#include "dsp/chain/src/tremolo.h"

namespace {

namespace chain = vorn_dsp::chain;
constexpr double rate = 48000.0;
// One fixed seed for the blocks that take one (delay, tape, rotary and motion), so a rerun feeds
// them the same value and timings stay comparable.
constexpr std::uint64_t seed = 0x5eed;

// The block comes in already built and by reference, so its construction stays out of the timed
// loop and its state carries over from frame to frame. One iteration is one stereo frame.
template <typename B>
void run(benchmark::State& state, B& block) {
  const auto& in = vorn_bench::block_input();
  std::size_t i = 0;
  for (auto _ : state) {
    // Copies, so whatever `process` does to `l` and `r` cannot reach the shared input, which is
    // read again on the next lap.
    float l = in[i][0], r = in[i][1];
    block.process(l, r);
    // Without these two the compiler could drop work whose result nobody reads.
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
    // The mask wraps the index without a branch or a division, but only for a power of two: with
    // 1024 frames, 1023 + 1 masked by 1023 gives 0, while another length would skip frames.
    i = (i + 1) & (vorn_bench::block_input_frames - 1);
  }
  // Items per second are thus stereo frames per second; divided by 48,000 they tell how many times
  // faster than real time the block runs.
  state.SetItemsProcessed(state.iterations());
}

// These lists are positional and written out by hand: two swapped numbers still compile, and a
// changed default in a block does not arrive here by itself.
const std::vector<double> delay_defaults{0.375, 0.35, 4500, 120, 0.2, 0.2, 0.2, 0.25};
const std::vector<double> tape_defaults{0.08, 0.55, 0.03, 7, 0.3, 1.5, 85, 16000, -96, 0, 30, 1};
const std::vector<double> chorus_defaults{0.6, 2.5, 8, 1, 0, 0.5};
const std::vector<double> width_defaults{1, 120, 1};
const std::vector<double> flanger_defaults{2, 0.7, 0.2, 0.3, 0, 20000, 1};
const std::vector<double> phaser_defaults{0.4, 3, 700, 0.3, 0, 1};
const std::vector<double> tremolo_defaults{4.5, 0.5, 1, 0, 1};
const std::vector<double> rotary_defaults{1, 0.8, 6.75, 0.67, 5.7, 0.3, 0.6, 1.7, 2.2, 1, 0.75, 0, 0.4, 1};
const std::vector<double> motor_defaults{4.5, 0.5, 1400, 0.2, 0.2, 0, 1};
const std::vector<double> scanner_defaults{7, 0.65, 1};
const std::vector<double> motion_defaults{1800, 1, 0.07, 0.5, 0.5, 0.9, 0.2, 1};

void BM_Delay(benchmark::State& s) {
  chain::delay::Delay b(delay_defaults, seed, vorn_base::ProcessSpec{rate});
  run(s, b);
}
void BM_Tape(benchmark::State& s) {
  chain::tape::Tape b(tape_defaults, seed, vorn_base::ProcessSpec{rate});
  run(s, b);
}
void BM_Chorus(benchmark::State& s) {
  chain::chorus::Chorus b(chorus_defaults, false, vorn_base::ProcessSpec{rate});
  run(s, b);
}
// Same parameters as `BM_Chorus` and only the flag differs, so the gap between the two results is
// the cost of the mode.
void BM_Ensemble(benchmark::State& s) {
  chain::chorus::Chorus b(chorus_defaults, true, vorn_base::ProcessSpec{rate});
  run(s, b);
}
void BM_Width(benchmark::State& s) {
  chain::chorus::Width b(width_defaults, vorn_base::ProcessSpec{rate});
  run(s, b);
}
void BM_Flanger(benchmark::State& s) {
  chain::flanger::Flanger b(flanger_defaults, false, vorn_base::ProcessSpec{rate});
  run(s, b);
}
void BM_FlangerThroughZero(benchmark::State& s) {
  chain::flanger::Flanger b(flanger_defaults, true, vorn_base::ProcessSpec{rate});
  run(s, b);
}
// The 8 is passed beside the parameter list and repeated in the benchmark's name below, so change
// both together.
void BM_Phaser8(benchmark::State& s) {
  chain::phaser::Phaser b(phaser_defaults, 8, vorn_base::ProcessSpec{rate});
  run(s, b);
}
void BM_Tremolo(benchmark::State& s) {
  chain::tremolo::Tremolo b(tremolo_defaults, vorn_base::ProcessSpec{rate});
  run(s, b);
}
void BM_Rotary(benchmark::State& s) {
  chain::rotary::Rotary b(rotary_defaults, seed, vorn_base::ProcessSpec{rate});
  run(s, b);
}
void BM_Motor(benchmark::State& s) {
  chain::motor::Motor b(motor_defaults, vorn_base::ProcessSpec{rate});
  run(s, b);
}
void BM_Scanner(benchmark::State& s) {
  chain::scanner::Scanner b(scanner_defaults, vorn_base::ProcessSpec{rate});
  run(s, b);
}
void BM_Motion(benchmark::State& s) {
  chain::motion::Motion b(motion_defaults, seed, vorn_base::ProcessSpec{rate});
  run(s, b);
}

}  // namespace

// The "48k" in these names is plain text, not derived from `rate`.
BENCHMARK(BM_Delay)->Name("modfx/delay/stereo_frame/48k");
BENCHMARK(BM_Tape)->Name("modfx/tape/stereo_frame/48k");
BENCHMARK(BM_Chorus)->Name("modfx/chorus/stereo_frame/48k");
BENCHMARK(BM_Ensemble)->Name("modfx/ensemble/stereo_frame/48k");
BENCHMARK(BM_Width)->Name("modfx/width_bass_mono/stereo_frame/48k");
BENCHMARK(BM_Flanger)->Name("modfx/flanger/stereo_frame/48k");
BENCHMARK(BM_FlangerThroughZero)->Name("modfx/flanger_through_zero/stereo_frame/48k");
BENCHMARK(BM_Phaser8)->Name("modfx/phaser_8_stages/stereo_frame/48k");
BENCHMARK(BM_Tremolo)->Name("modfx/tremolo/stereo_frame/48k");
BENCHMARK(BM_Rotary)->Name("modfx/rotary_fast/stereo_frame/48k");
BENCHMARK(BM_Motor)->Name("modfx/motor/stereo_frame/48k");
BENCHMARK(BM_Scanner)->Name("modfx/scanner/stereo_frame/48k");
BENCHMARK(BM_Motion)->Name("modfx/motion/stereo_frame/48k");
