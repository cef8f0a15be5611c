// Per-frame cost of the dynamics and tone blocks at 48 kHz: a running block
// fed a 220 Hz sine with a little noise, and a resting one (the idle step of
// kinds that rest, a silent frame for kinds that never rest).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "base/src/frame.h"
#include "bench/chain_block_input.h"
#include "dsp/chain/src/amp.h"
#include "dsp/chain/src/crush.h"
#include "dsp/chain/src/drawbars.h"
#include "dsp/chain/src/dynamics_compressor.h"
#include "dsp/chain/src/dynamics_dynamic_eq.h"
#include "dsp/chain/src/envelope.h"
#include "dsp/chain/src/eq.h"
#include "dsp/chain/src/limiter.h"
#include "dsp/chain/src/noise.h"
#include "dsp/chain/src/saturation.h"
#include "dsp/chain/src/transient.h"

namespace {

namespace chain = vorn_dsp::chain;
// Every factory below prepares its block for this rate, which matches the rate the shared input is
// generated at.
constexpr double rate = 48000.0;

template <typename B>
void step(B& b, float& l, float& r) {
  // Blocks that take key inputs get default ones and the others are called with the two samples
  // alone. The choice is made at compile time, so it adds no branch to the timed loop.
  if constexpr (requires { b.process(l, r, chain::dynamics::KeyInputs{}); }) {
    b.process(l, r, chain::dynamics::KeyInputs{});
  } else {
    b.process(l, r);
  }
}

// Takes a factory and not a block, so that each run starts from fresh state and construction stays
// outside the timed loop.
template <typename Make>
void active(benchmark::State& state, Make make) {
  auto block = make();
  const auto& in = vorn_bench::block_input();
  std::size_t i = 0;
  for (auto _ : state) {
    // Samples are copied to locals because process changes them in place, and the shared input
    // must stay as it is for the other benchmarks.
    float l = in[i][0];
    float r = in[i][1];
    step(block, l, r);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
    // The mask wraps the index only because the input length is a power of two: 4095 + 1 = 4096,
    // and 4096 & 4095 = 0.
    i = (i + 1) & (vorn_bench::block_input_frames - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

template <typename Make>
void resting(benchmark::State& state, Make make) {
  auto block = make();
  // One second of silence first, so that the block's tails and envelopes can settle before rests
  // is asked.
  for (int i = 0; i < 48000; ++i) {
    float l = 0.0f;
    float r = 0.0f;
    step(block, l, r);
  }
  // A chain idles only blocks that rest; the others keep taking silent frames.
  bool idles = false;
  // Decided once, before timing. The requires test keeps block types without idle compiling; for
  // them the flag stays false and they take silent frames.
  if constexpr (requires { block.idle(); }) idles = block.rests();
  for (auto _ : state) {
    if constexpr (requires { block.idle(); }) {
      if (idles) {
        block.idle();
        // The idle step hands back nothing to observe, so the clobber makes the compiler treat its
        // writes to memory as needed.
        benchmark::ClobberMemory();
        continue;
      }
    }
    // Zeroed on every pass, since step writes the block's output into them and it would otherwise
    // feed the next frame.
    float l = 0.0f;
    float r = 0.0f;
    step(block, l, r);
    benchmark::DoNotOptimize(l);
  }
  state.SetItemsProcessed(state.iterations());
}

auto eq() {
  return [] {
    const std::vector<chain::EqBand> bands{{0, 24}, {4, 12}, {4, 12}, {3, 12}};
    // Values are read by position: three for each band in the order of `bands`, then one for the
    // whole block, so 4 x 3 + 1 = 13. Adding a band means adding its three values at the same
    // place.
    const std::vector<double> v{80, 0.7071067811865476, 0, 400, 1, -3, 2500, 2, 4, 8000, 0.7, 2, 1};
    return chain::eq::Eq(v, bands, vorn_base::ProcessSpec{rate});
  };
}
auto dynamic_eq() {
  return [] {
    const std::vector<chain::DynamicBand> bands{{0, 0}, {1, 1}};
    std::vector<double> v{6, 0, 20000, 0.12, 0};
    for (int b = 0; b < 2; ++b) {
      // Eight values a band, which differ only in the first: 2500 for band 0 and 150 for band 1.
      // With the five before and the one after, that makes 22.
      for (const double x : {b == 0 ? 2500.0 : 150.0, 1.0, -30.0, 2.0, 0.01, 0.15, 6.0, 0.0}) v.push_back(x);
    }
    v.push_back(1);
    return chain::dynamics::DynamicEq(v, chain::dynamics::KeySource::own(), bands, vorn_base::ProcessSpec{rate});
  };
}
auto compressor(std::uint8_t detector) {
  // The detector is captured by value because the lambda runs after compressor has returned.
  return [detector] {
    const std::vector<double> v{-18, 3, 6, 0.01, 0.15, 0, 60, 0, 20000, 0.12, 0, 1};
    return chain::dynamics::Compressor(v, chain::dynamics::KeySource::own(), detector, vorn_base::ProcessSpec{rate});
  };
}
auto limiter() {
  return [] {
    const std::vector<double> v{-1, 0.08, 6, 1};
    return chain::limiter::Limiter(v, vorn_base::ProcessSpec{rate});
  };
}
auto saturation(std::uint32_t oversampling) {
  // Captured by value like the compressor's detector; the curve stays the same for all three
  // factors, so their figures differ by oversampling alone.
  return [oversampling] {
    const std::vector<double> v{9, 0.1, 12000, 0, 1};
    return chain::saturation::Saturation(v, oversampling, chain::saturation::curve_tape, vorn_base::ProcessSpec{rate});
  };
}
auto noise_floor() {
  return [] {
    const std::vector<double> v{-60, 8000, -70, 60, 0.3, 20, -30, -70, 0.5, 1};
    return chain::noise::NoiseFloor(v, 7, vorn_base::ProcessSpec{rate});
  };
}
auto envelope_filter() {
  return [] {
    const std::vector<double> v{320, 3, 12, 0.004, 0.15, 3, 1};
    return chain::envelope::EnvelopeFilter(v, chain::envelope::shape_lowpass, vorn_base::ProcessSpec{rate});
  };
}
auto transient() {
  return [] {
    const std::vector<double> v{6, -6, 0.012, 0.25, 1};
    return chain::transient::Transient(v, vorn_base::ProcessSpec{rate});
  };
}
auto amp() {
  return [] {
    const std::vector<double> v{12, 0.5, 0.5, 0.5, 0.3, 0, 1};
    return chain::amp::Amp(v, chain::amp::cabinet_combo, vorn_base::ProcessSpec{rate});
  };
}
auto crush() {
  return [] {
    const std::vector<double> v{12000, 8, 0.3, 1};
    return chain::crush::Crush(v, chain::crush::filter_sampler, 3, vorn_base::ProcessSpec{rate});
  };
}
auto drawbars() {
  return [] {
    const std::vector<double> v{8, 8, 8, 0, 0, 0, 0, 0, 0, 1, 1};
    return chain::drawbars::Drawbars(v, vorn_base::ProcessSpec{rate});
  };
}

// Registers two benchmarks per label, one running and one resting. The last line has no semicolon,
// so each use supplies it.
#define BLOCK_BENCH(label, factory)                                                                 \
  BENCHMARK_CAPTURE(active, label, factory)->Name("chain_blocks/" #label "/active/48k");           \
  BENCHMARK_CAPTURE(resting, label, factory)->Name("chain_blocks/" #label "/resting/48k")

BLOCK_BENCH(eq_4_bands, eq());
BLOCK_BENCH(dynamic_eq_2_bands, dynamic_eq());
// The two compressor entries share all their values and differ only in the detector, so their gap
// is the cost of the detector.
BLOCK_BENCH(compressor_peak, compressor(0));
BLOCK_BENCH(compressor_rms, compressor(1));
BLOCK_BENCH(limiter, limiter());
BLOCK_BENCH(saturation_1x, saturation(1));
BLOCK_BENCH(saturation_2x, saturation(2));
BLOCK_BENCH(saturation_4x, saturation(4));
BLOCK_BENCH(noise_floor, noise_floor());
BLOCK_BENCH(envelope_filter, envelope_filter());
BLOCK_BENCH(transient, transient());
BLOCK_BENCH(amp_combo, amp());
BLOCK_BENCH(crush_sampler, crush());
BLOCK_BENCH(drawbars, drawbars());

}  // namespace
