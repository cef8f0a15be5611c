// The space blocks per frame at 48 kHz, and one second of stereo audio through
// the network reverb (each compiled form of its block path) and the plate (in
// 256-frame blocks) beside the same second through sox's reverb effect, run
// in this process through libsox.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "audio-render/src/workers/workers.h"
#include "base/src/frame.h"
#include "base/src/saturate.h"
#include "bench/sox_peer.h"
#include "dsp/chain/src/chain.h"
#include "dsp/chain/src/impulse.h"
#include "dsp/chain/src/plate.h"
#include "dsp/chain/src/reverb.h"
#include "dsp/chain/src/soundboard.h"
#include "dsp/chain/src/spring.h"
#include "dsp/chain/src/string_resonance.h"

namespace {

using namespace vorn_dsp::chain;

constexpr double rate = 48000.0;

const std::vector<double> reverb_values{0.5, 1.8, 0.02, 0.4, 4500, 0.7, 0.3, 1, 0.3, 80, 12000, 20, 1, 0.25};
const std::vector<double> plate_values{2.4, 0.01, 0.5, 5000, 120, 1, 1};

// A steady mix of two tones and a click train, the same every run.
vorn_base::Frame input(std::uint32_t n) {
  const double t = static_cast<double>(n % 48000) / rate;
  const double x = 0.3 * std::sin(2 * std::numbers::pi * 220 * t) + 0.1 * std::sin(2 * std::numbers::pi * 1830 * t) +
                   (n % 6000 == 0 ? 0.5 : 0.0);
  return {static_cast<float>(x), static_cast<float>(-0.7 * x)};
}

template <typename Block>
void per_frame(benchmark::State& state, Block& block) {
  std::uint32_t n = 0;
  for (auto _ : state) {
    auto [l, r] = input(n++);
    block.process(l, r);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void reverb_frame(benchmark::State& state) {
  reverb::Reverb b(reverb_values, 7, vorn_base::ProcessSpec{rate});
  per_frame(state, b);
}
BENCHMARK(reverb_frame)->Name("reverb/stereo_frame/48k");

void impulse_frame(benchmark::State& state) {
  // A two-second decaying noise response.
  ImpulseData ir;
  std::uint32_t s = 1;
  for (std::size_t i = 0; i < 96000; ++i) {
    s = s * 1664525u + 1013904223u;
    const double noise = static_cast<double>(s) / 2147483648.0 - 1.0;
    ir.left.push_back(static_cast<float>(noise * std::exp(-3.0 * static_cast<double>(i) / 96000.0)));
  }
  ir.rate = rate;
  vorn_audio_render::Workers workers;
  auto b = impulse::ImpulseReverb::make(std::vector<double>{0, 0, 20, 20000, 1, 0.25}, ir, vorn_base::ProcessSpec{rate}, &workers);
  if (!b) {
    state.SkipWithError(message(b.error()).c_str());
    return;
  }
  per_frame(state, *b);
}
BENCHMARK(impulse_frame)->Name("impulse/stereo_frame/48k");

void soundboard_frame(benchmark::State& state) {
  soundboard::Soundboard b(std::vector<double>{-14, 0.5, 0.18, 0, -16, 0.3, 0.7, 1}, vorn_base::ProcessSpec{rate});
  per_frame(state, b);
}
BENCHMARK(soundboard_frame)->Name("soundboard/stereo_frame/48k");

void plate_frame(benchmark::State& state) {
  plate::Plate b(plate_values, vorn_base::ProcessSpec{rate});
  per_frame(state, b);
}
BENCHMARK(plate_frame)->Name("plate/stereo_frame/48k");

void spring_frame(benchmark::State& state) {
  spring::Spring b(std::vector<double>{2, 4500, 6, 1, 1}, static_cast<std::uint8_t>(state.range(0)), vorn_base::ProcessSpec{rate});
  per_frame(state, b);
  state.counters["springs"] = static_cast<double>(state.range(0));
}
BENCHMARK(spring_frame)->Name("spring/stereo_frame/48k")->Arg(2)->Arg(3);

void strings_frame(benchmark::State& state) {
  // The largest bank: 48 strings.
  string_resonance::StringResonance b(std::vector<double>{-12, 5, 4000, 0.6, 0.25}, 60, 107, 1, vorn_base::ProcessSpec{rate});
  per_frame(state, b);
  state.counters["strings"] = static_cast<double>(b.resonators().size());
}
BENCHMARK(strings_frame)->Name("string_resonance/stereo_frame/48k");

// --- one second beside sox -------------------------------------------------

std::vector<vorn_base::Frame> one_second() {
  std::vector<vorn_base::Frame> out(48000);
  for (std::uint32_t i = 0; i < out.size(); ++i) out[i] = input(i);
  return out;
}

// This thread's CPU seconds: on a shared, loaded machine the ratio of two
// costs measured this way holds where wall times do not.
double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The second interleaved as sox samples, and how far the current flow has
// read it (sox's effect callbacks are plain functions).
std::vector<sox_sample_t> feed;
std::size_t fed = 0;

int feed_drain(sox_effect_t*, sox_sample_t* obuf, std::size_t* osamp) {
  const std::size_t n = std::min(*osamp / 2 * 2, feed.size() - fed);
  std::copy_n(feed.data() + fed, n, obuf);
  fed += n;
  *osamp = n;
  return n == 0 ? SOX_EOF : SOX_SUCCESS;
}

int discard_flow(sox_effect_t*, const sox_sample_t* ibuf, sox_sample_t*, std::size_t* isamp, std::size_t* osamp) {
  for (std::size_t i = 0; i < *isamp; ++i) benchmark::DoNotOptimize(ibuf[i]);
  *osamp = 0;
  return SOX_SUCCESS;
}

const sox_effect_handler_t feed_handler{"vorn_feed", nullptr, SOX_EFF_MCHAN, nullptr, nullptr, nullptr,
                                        feed_drain, nullptr, nullptr, 0};
const sox_effect_handler_t discard_handler{"vorn_discard", nullptr, SOX_EFF_MCHAN, nullptr, nullptr, discard_flow,
                                           nullptr, nullptr, nullptr, 0};

// sox's reverb (its default settings, as `sox in out reverb`) on the second,
// in this process: a chain of our feed, the reverb and a discarding sink.
class SoxReverb {
 public:
  SoxReverb() {
    if (!vorn_bench::sox_ready()) return;
    feed.clear();
    for (const auto& f : one_second()) {
      for (const float v : {f.left, f.right}) feed.push_back(vorn_base::to_i32(static_cast<double>(v) * 2147483647.0));
    }
    ok_ = true;
  }
  bool ok() const { return ok_; }

  // Seconds of one flow through a new chain (building it untimed), or a
  // negative value when sox refused.
  double run() {
    sox_signalinfo_t signal{48000.0, 2, 32, 0, nullptr};
    sox_encodinginfo_t encoding{SOX_ENCODING_SIGN2, 32, 0.0, sox_option_default, sox_option_default,
                                sox_option_default, sox_false};
    sox_effects_chain_t* chain = sox_create_effects_chain(&encoding, &encoding);
    if (chain == nullptr) return -1.0;
    bool added = true;
    for (const sox_effect_handler_t* h : {&feed_handler, sox_find_effect("reverb"), &discard_handler}) {
      sox_effect_t* e = h != nullptr ? sox_create_effect(h) : nullptr;
      sox_signalinfo_t in = signal;
      added = added && e != nullptr && sox_effect_options(e, 0, nullptr) == SOX_SUCCESS &&
              sox_add_effect(chain, e, &in, &signal) == SOX_SUCCESS;
      std::free(e);
    }
    fed = 0;
    const double t0 = thread_seconds();
    const int rc = added ? sox_flow_effects(chain, nullptr, nullptr) : SOX_EOF;
    const double t1 = thread_seconds();
    sox_delete_effects_chain(chain);
    if (rc != SOX_SUCCESS || fed != feed.size()) return -1.0;
    return t1 - t0;
  }

 private:
  bool ok_ = false;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// Ours on the second in 256-frame blocks, timed in CPU time alternately with
// one flow of sox's reverb on the same second: ours_over_sox is the median of
// the pairs' ratios per stereo frame. On this shared machine one core's speed
// changes from one moment to the next by up to half, so each of our runs is
// set beside a sox run taken right after it. `load` puts the second back in
// place untimed; `run` processes it.
template <typename Load, typename Run>
void beside_sox(benchmark::State& state, Load load, Run run) {
  SoxReverb sox;
  if (!sox.ok()) {
    state.SkipWithError("sox_init failed");
    return;
  }
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;
  for (auto _ : state) {
    load();
    const double t0 = thread_seconds();
    run();
    const double s = thread_seconds() - t0;
    state.SetIterationTime(s);
    const double t = sox.run();
    if (t <= 0) {
      state.SkipWithError("sox reverb failed");
      return;
    }
    ours.push_back(s);
    theirs.push_back(t);
    ratios.push_back(s / t);
  }
  state.counters["ours_ms"] = median(ours) * 1e3;
  state.counters["sox_ms"] = median(theirs) * 1e3;
  state.counters["ours_over_sox"] = median(ratios);
  state.SetItemsProcessed(state.iterations() * 48000);
}

constexpr std::size_t chunk = 256;

// The bare block through its block path.
template <typename Block>
void second_beside_sox(benchmark::State& state, Block& block) {
  const auto frames = one_second();
  std::vector<float> left(frames.size());
  std::vector<float> right(frames.size());
  beside_sox(
      state,
      [&] {
        for (std::size_t i = 0; i < frames.size(); ++i) {
          left[i] = frames[i].left;
          right[i] = frames[i].right;
        }
      },
      [&] {
        for (std::size_t i = 0; i < frames.size(); i += chunk) {
          const std::size_t n = std::min(chunk, frames.size() - i);
          block.process(std::span(left).subspan(i, n), std::span(right).subspan(i, n));
        }
        benchmark::DoNotOptimize(left.data());
        benchmark::DoNotOptimize(right.data());
      });
}

// The kind as one slot of a chain at its send mix, a block at a time.
void chain_beside_sox(benchmark::State& state, Kind kind, const std::vector<double>& values) {
  BlockSpec spec = BlockSpec::make(std::move(kind), Field::Environment);
  spec.values = values;
  auto chain = Chain::prepare(ChainSpec{{spec}, 7}, {rate});
  if (!chain) {
    state.SkipWithError("the chain was refused");
    return;
  }
  const auto frames = one_second();
  std::vector<vorn_base::Frame> io(frames.size());
  beside_sox(
      state, [&] { io = frames; },
      [&] {
        for (std::size_t i = 0; i < io.size(); i += chunk)
          chain->process_block(std::span(io).subspan(i, std::min(chunk, io.size() - i)));
        benchmark::DoNotOptimize(io.data());
      });
}

// The network reverb through each compiled form of its block path (0
// AVX-512, 1 AVX2, 2 the baseline); the label names the form and whether the
// load chose it. A form this CPU does not run is skipped.
void reverb_second(benchmark::State& state) {
  const auto path = static_cast<reverb::BlockPath>(state.range(0));
  if (!reverb::runs(path)) {
    state.SkipWithError(std::string("this CPU does not run the ").append(reverb::name(path)).append(" form").c_str());
    return;
  }
  reverb::Reverb b(reverb_values, 7, vorn_base::ProcessSpec{rate});
  b.use(path);
  second_beside_sox(state, b);
  state.SetLabel(std::string(reverb::name(path)) + (path == reverb::chosen_block_path() ? ", chosen" : ""));
}
BENCHMARK(reverb_second)
    ->Name("reverb/one_second_stereo_vs_sox/48k")
    ->ArgName("path")
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void plate_second(benchmark::State& state) {
  plate::Plate b(plate_values, vorn_base::ProcessSpec{rate});
  second_beside_sox(state, b);
}
BENCHMARK(plate_second)->Name("plate/one_second_stereo_vs_sox/48k")->UseManualTime()->Unit(benchmark::kMillisecond);

void reverb_chain_second(benchmark::State& state) { chain_beside_sox(state, Kind::Reverb{}, reverb_values); }
BENCHMARK(reverb_chain_second)
    ->Name("reverb/chain_one_second_stereo_vs_sox/48k")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void plate_chain_second(benchmark::State& state) { chain_beside_sox(state, Kind::Plate{}, plate_values); }
BENCHMARK(plate_chain_second)
    ->Name("plate/chain_one_second_stereo_vs_sox/48k")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// sox's reverb alone on the same second, in process.
void sox_second(benchmark::State& state) {
  SoxReverb sox;
  if (!sox.ok()) {
    state.SkipWithError("sox_init failed");
    return;
  }
  for (auto _ : state) {
    const double t = sox.run();
    if (t < 0) {
      state.SkipWithError("sox reverb failed");
      return;
    }
    state.SetIterationTime(t);
  }
  state.SetItemsProcessed(state.iterations() * 48000);
}
BENCHMARK(sox_second)->Name("sox/reverb_one_second_stereo/48k")->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
