#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <span>
#include <vector>

#include "audio-render/src/mixer/setup.h"
#include "audio-render/src/workers/workers.h"
#include "audio-render/src/track_workers/track_workers.h"
#include "dsp/chain/src/chain.h"
#include "dsp/mixer/src/mixer.h"

namespace {

using vorn_dsp::mixer::Frame;
using vorn_dsp::mixer::Mixer;
namespace chain = vorn_dsp::chain;
namespace mixer = vorn_dsp::mixer;

constexpr double rate = 48000.0;
constexpr std::size_t block = 128;
constexpr std::size_t block_frames = block;

mixer::ChainPtr make_chain(std::vector<chain::Kind> kinds) {
  std::vector<chain::BlockSpec> blocks;
  for (auto& k : kinds) blocks.push_back(chain::BlockSpec::make(std::move(k), chain::Field::Attitude));
  auto c = chain::Chain::prepare(chain::ChainSpec{std::move(blocks), 3}, {rate});
  return std::make_unique<chain::Chain>(std::move(*c));
}

// Six tracks on six buses, four of them with chains (compressor, saturation,
// limiter, a keyed compressor) and one track rack.
Mixer build(bool limiter = true) {
  mixer::Mix mix;
  mix.spec.rate = rate;
  mix.strips.assign(6, vorn_dsp::strip::Parameters{0.8, 0.1, 1.0, -2.0, 0.5});
  mix.volume = 0.85;
  mix.reverb = 0.35;
  std::array<mixer::BusProfile, 9> profiles{};
  for (auto& p : profiles) p.compressor = vorn_dsp::compressor::Settings{-18.0f, 6.0f, 4.0f, 0.003f, 0.25f};
  auto impulse = vorn_dsp::convolver::Impulse::room(true, rate);
  auto prepared = vorn_dsp::convolver::Prepared::create(std::move(*impulse));
  vorn_audio_render::Workers workers;
  auto room = vorn_dsp::convolver::Convolver::create(std::move(*prepared), &workers);
  Mixer m = std::move(*Mixer::with_mix(mix, std::move(*room), profiles, true, limiter, {}));
  (void)m.activate(0, 0);
  (void)m.activate(1, 1);
  (void)m.configure_bus(10, {}, make_chain({chain::Kind{chain::Kind::Compressor{}}}));
  (void)m.activate(2, 10);
  (void)m.configure_bus(11, {}, make_chain({chain::Kind{chain::Kind::Saturation{}}, chain::Kind{chain::Kind::Gain{}}}));
  (void)m.activate(3, 11);
  (void)m.configure_bus(12, {}, make_chain({chain::Kind{chain::Kind::Limiter{}}}));
  (void)m.activate(4, 12);
  (void)m.configure_bus(13, {},
                        make_chain({chain::Kind{chain::Kind::Compressor{chain::dynamics::KeySource::track_key(0), 0}}}));
  (void)m.activate(1, 13);
  (void)m.configure_bus(21, {}, nullptr);
  (void)m.activate(5, 21);
  (void)m.set_rack(mixer::RackPlace::on_track(5), make_chain({chain::Kind{chain::Kind::Compressor{}}}));
  return m;
}

constexpr std::array<std::array<std::size_t, 2>, 7> routes{
    {{0, 0}, {1, 1}, {2, 10}, {3, 11}, {4, 12}, {1, 13}, {5, 21}}};

Frame input(std::uint64_t n, std::size_t k) {
  const float v = 0.3f * static_cast<float>(std::sin(0.0031 * static_cast<double>(n) * static_cast<double>(k + 1)));
  return {v, -v};
}

// Quiet enough that 96 of them sum well inside the float range, with a few
// silent frames so that the input masks see both kinds.
Frame scaled_input(std::uint64_t n, std::size_t k) {
  if ((n + k) % 29 == 0) return {};
  const Frame x = input(n, k % 7);
  return {0.01f * x[0], 0.01f * x[1]};
}

void frame_by_frame(benchmark::State& state) {
  Mixer m = build();
  std::uint64_t n = 0;
  for (auto _ : state) {
    for (std::size_t f = 0; f < block; ++f, ++n) {
      for (std::size_t k = 0; k < routes.size(); ++k) (void)m.add(routes[k][0], routes[k][1], input(n, k));
      benchmark::DoNotOptimize(m.process_with_monitor({}, {}, {}));
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

void block_mixed(benchmark::State& state) {
  Mixer m = build();
  m.enable_block_mix();
  auto pool = vorn_audio_render::track_workers::TrackWorkers::start(static_cast<std::size_t>(state.range(0)), true, 48000);
  mixer::block::PoolRunner<vorn_audio_render::track_workers::TrackWorkers> runner(pool);
  std::uint64_t n = 0;
  std::uint64_t stats = 0;
  // Warm up so the mix has started and audio is in flight.
  for (std::size_t f = 0; f < 8; ++f, ++n) {
    for (std::size_t k = 0; k < routes.size(); ++k) (void)m.add(routes[k][0], routes[k][1], input(n, k));
    (void)m.process_with_monitor({}, {}, {});
  }
  for (auto _ : state) {
    const bool captured = m.begin_mix_block(block);
    for (std::size_t f = 0; f < block; ++f) {
      for (std::size_t k = 0; k < routes.size(); ++k) (void)m.add(routes[k][0], routes[k][1], input(n + f, k));
      if (captured)
        m.next_mix_input_frame();
      else
        benchmark::DoNotOptimize(m.process_with_monitor({}, {}, {}));
    }
    if (captured) {
      m.prepare_mix_block(runner, stats);
      for (std::size_t f = 0; f < block; ++f) benchmark::DoNotOptimize(m.process_with_monitor({}, {}, {}));
    }
    n += block;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

// The block input as the engine feeds it: 96 voices each hand a block of
// 128 frames to one track's bus, whole or in runs of `range(0)` frames (a
// route's gain splitting it); the capture is begun afresh every block.
void block_input(benchmark::State& state) {
  Mixer m = build();
  m.enable_block_mix();
  for (std::size_t f = 0; f < 8; ++f) {
    for (std::size_t k = 0; k < routes.size(); ++k) (void)m.add(routes[k][0], routes[k][1], input(f, k));
    (void)m.process_with_monitor({}, {}, {});
  }
  constexpr std::size_t voices = 96;
  std::vector<Frame> frames(voices * block);
  for (std::size_t v = 0; v < voices; ++v)
    for (std::size_t f = 0; f < block; ++f) frames[v * block + f] = scaled_input(f, v);
  const auto run = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    if (!m.begin_mix_block(block)) {
      state.SkipWithError("no capture");
      return;
    }
    for (std::size_t v = 0; v < voices; ++v)
      for (std::size_t f = 0; f < block; f += run) {
        const std::size_t len = std::min(run, block - f);
        benchmark::DoNotOptimize(m.add_block(0, 0, f, std::span<const Frame>(frames).subspan(v * block + f, len)));
      }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * voices * block));
}

// The mixer as the render host builds it (one low-passed bus, the output
// guard, no send to the room), settled on silence: the cost of a frame in
// which nothing sounds.
void idle_frame(benchmark::State& state) {
  mixer::BusProfile profile;
  profile.lowpass = 8000.0;
  std::array<mixer::BusProfile, 9> profiles{};
  profiles.fill(profile);
  auto built = vorn_audio_render::mixer::prepare({48000.0}, 0, profiles, true, false, {});
  if (!built) {
    state.SkipWithError(built.error().c_str());
    return;
  }
  Mixer& m = *built;
  (void)m.set_reverb(0.0);
  for (std::size_t f = 0; f < 48000; ++f) (void)m.process_with_monitor({}, {}, {});
  // The peer: a post input of -0 sounds the same but is not a quiet frame's
  // +0, so every frame takes the whole path.
  const Frame post = state.range(0) == 0 ? Frame{} : Frame{-0.0f, -0.0f};
  for (auto _ : state)
    for (std::size_t f = 0; f < block; ++f) benchmark::DoNotOptimize(m.process_with_monitor({}, {}, post));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
}

// A sounding mix ending in the output guard, a block of 128 frames at a
// time: each frame through the whole path (the peer) or each mixed up to the
// guard and the guard run over the block at the end. "block_vs_frame" is the
// median of paired batch ratios, block over frame. range(0): 0 the six-track
// mix with chains, 1 the mixer as the render host builds it with one track
// sounding on its low-passed bus.
Mixer render_host() {
  mixer::BusProfile profile;
  profile.lowpass = 8000.0;
  std::array<mixer::BusProfile, 9> profiles{};
  profiles.fill(profile);
  auto built = vorn_audio_render::mixer::prepare({48000.0}, 0, profiles, true, false, {});
  (void)built->set_reverb(0.0);
  (void)built->activate(0, 0);
  return std::move(*built);
}

struct GuardedMix {
  explicit GuardedMix(bool host) : m(host ? render_host() : build(false)), one(host) {}
  Mixer m;
  bool one;
  std::uint64_t n = 0;
  void feed(std::size_t f) {
    if (one) {
      (void)m.add(0, 0, input(n + f, 0));
      return;
    }
    for (std::size_t k = 0; k < routes.size(); ++k) (void)m.add(routes[k][0], routes[k][1], input(n + f, k));
  }
  void frames() {
    for (std::size_t f = 0; f < block; ++f) {
      feed(f);
      benchmark::DoNotOptimize(m.process_with_monitor({}, {}, {}));
    }
    n += block;
  }
  void queued() {
    for (std::size_t f = 0; f < block; ++f) {
      feed(f);
      benchmark::DoNotOptimize(m.queue_frame({}, {}, {}));
    }
    benchmark::DoNotOptimize(m.take_frames().data());
    n += block;
  }
};

template <bool Queued>
void guarded_mix(benchmark::State& state) {
  const bool host = state.range(0) == 1;
  GuardedMix a(host);
  GuardedMix b(host);
  for (int i = 0; i < 64; ++i) {
    a.frames();
    b.frames();
  }
  for (auto _ : state) {
    if constexpr (Queued)
      a.queued();
    else
      a.frames();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
  if constexpr (Queued) {
    using Clock = std::chrono::steady_clock;
    const auto seconds = [](auto&& run) {
      const auto t0 = Clock::now();
      for (int i = 0; i < 16; ++i) run();
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    std::vector<double> ratios;
    for (int round = 0; round < 41; ++round) {
      const double q = seconds([&] { b.queued(); });
      const double f = seconds([&] { b.frames(); });
      if (f > 0.0) ratios.push_back(q / f);
    }
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    state.counters["block_vs_frame"] = ratios[ratios.size() / 2];
  }
}

// A planned block's head (after the capture and the jobs), frame by frame
// or in passes, with the guard over the block: the time of queueing the
// block and taking it. "passes_vs_frame" is the median of paired batch
// ratios, passes over frame head. range(0): 0 six tracks on six buses with
// chains (one keyed), 1 the render host's mixer with one track sounding.
struct HeadMix {
  HeadMix(bool host, bool passes) : m(host ? render_host() : build(false)), one(host) {
    if (!host) {
      (void)m.set_rack(mixer::RackPlace::on_track(5), nullptr);
      (void)m.set_reverb(0.0);
    }
    m.enable_block_mix();
    m.set_block_mix_lone_bus(true);
    m.set_head_block(passes);
  }
  Mixer m;
  bool one;
  std::uint64_t n = 0;
  mixer::block::InlineRunner runner;
  std::uint64_t stats = 0;
  void feed(std::size_t f) {
    if (one) {
      (void)m.add(0, 0, input(n + f, 0));
      return;
    }
    for (std::size_t k = 0; k < routes.size(); ++k) (void)m.add(routes[k][0], routes[k][1], input(n + f, k));
  }
  // The seconds of the head and guard of one block.
  double block() {
    const bool captured = m.begin_mix_block(mixer_block);
    for (std::size_t f = 0; f < mixer_block; ++f) {
      feed(f);
      if (captured) m.next_mix_input_frame();
      else (void)m.queue_frame({}, {}, {});
    }
    if (captured) m.prepare_mix_block(runner, stats);
    const auto t0 = std::chrono::steady_clock::now();
    if (captured) (void)m.queue_block(mixer_block, {}, {}, {});
    benchmark::DoNotOptimize(m.take_frames().data());
    const auto t1 = std::chrono::steady_clock::now();
    n += mixer_block;
    return std::chrono::duration<double>(t1 - t0).count();
  }
  static constexpr std::size_t mixer_block = block_frames;
};

template <bool Passes>
void head_block(benchmark::State& state) {
  const bool host = state.range(0) == 1;
  HeadMix a(host, Passes);
  HeadMix frame_head(host, false);
  HeadMix passes(host, true);
  for (int i = 0; i < 64; ++i) {
    (void)a.block();
    (void)frame_head.block();
    (void)passes.block();
  }
  for (auto _ : state) state.SetIterationTime(a.block());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * block));
  if (a.m.head_block_frames() == 0 && Passes) state.SkipWithError("no block took the passes");
  if constexpr (Passes) {
    std::vector<double> ratios;
    for (int round = 0; round < 41; ++round) {
      double p = 0.0;
      double f = 0.0;
      for (int i = 0; i < 16; ++i) {
        p += passes.block();
        f += frame_head.block();
      }
      if (f > 0.0) ratios.push_back(p / f);
    }
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    state.counters["passes_vs_frame"] = ratios[ratios.size() / 2];
  }
}

BENCHMARK(head_block<false>)->Name("mixer/head_block/frame_head/48k")->ArgName("render_host")->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(head_block<true>)->Name("mixer/head_block/passes/48k")->ArgName("render_host")->Arg(0)->Arg(1)->UseManualTime();
BENCHMARK(guarded_mix<false>)->Name("mixer/guarded/frame_by_frame/48k")->ArgName("render_host")->Arg(0)->Arg(1);
BENCHMARK(guarded_mix<true>)->Name("mixer/guarded/guard_block/48k")->ArgName("render_host")->Arg(0)->Arg(1);
BENCHMARK(frame_by_frame)->Name("mixer/6_tracks/frame_by_frame/48k");
BENCHMARK(idle_frame)->Name("mixer/idle_frame/48k")->ArgName("whole_path")->Arg(0)->Arg(1);
BENCHMARK(block_input)->Name("mixer/block_input/96_voices/128_frames")->ArgName("run")->Arg(128)->Arg(7);
BENCHMARK(block_mixed)->Name("mixer/6_tracks/block_mixed/48k")->Arg(1)->Arg(3)->Arg(7)->UseRealTime();

}  // namespace
