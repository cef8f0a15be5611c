// The device render glue around the engine, and the Link audio send tap.
//
// "device_render/callback/256": one stream callback on a 256-frame stereo f32
// buffer at 48 kHz with 96 built-in voices started through the command ring:
// the glue (track buses, anchor, chunking), the test beep's check, the output
// guard and the Link audio gate, beside the engine's bare `output_inner` on
// the same buffer with the same voices. Rounds alternate; medians and p99 of
// both, and their ratio. That the path allocates nothing is enforced by the
// tests (the allocation trap and the real-time sanitizer), not counted here.
//
// "device_render/tap/256": `Control::push` and `AudioTap::pop` of one block,
// beside the f32 → i16 conversion of that block alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio-render/src/input/input.h"
#include "bench/device_renderer.h"
#include "bench/paired.h"
#include "bench/sounding_voices.h"
#include "audio-render/src/renderer/renderer.h"
#include "native-audio/src/audio_send/tap.h"
#include "native-audio/src/lifecycle/lifecycle.h"
#include "native-audio/src/control/bus_host.h"
#include "native-audio/src/device/output_guard.h"
#include "native-audio/src/device/test_sound.h"
#include "native-audio/src/render/renderer.h"

namespace {

namespace ar = vorn_audio_render;
namespace na = vorn_native_audio;

constexpr std::uint32_t rate = 48'000;
constexpr std::size_t frames = 256;

double percentile(std::vector<double> v, double q) {
  const auto at = v.begin() + static_cast<std::ptrdiff_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

void callback_256(benchmark::State& state) {
  std::optional<na::render::Renderer> device = vorn_bench::seeded_device(state, rate);
  if (!device) return;
  auto bare = ar::Renderer::prepare(rate, 0, true, true, {}, ar::offline_noise);
  if (!bare) {
    state.SkipWithError(bare.error().c_str());
    return;
  }
  ar::Port port = std::move(*device->take_port());
  const auto tracks = device->take_track_port();
  na::lifecycle::Lifecycle lifecycle = na::lifecycle::Lifecycle::make();
  auto shared = port.shared();
  auto signal = std::make_shared<na::device::test_sound::Signal>(rate, false);
  na::device::test_sound::Diagnostic beep(signal, shared, lifecycle);
  na::device::output_guard::OutputGuard guard(lifecycle, 0);
  auto send = std::make_shared<na::audio_send::Device>(shared, lifecycle, tracks->anchor);
  device->track_render().gate.emplace(send);
  shared->audible.store(true);
  bare->port.shared()->audible.store(true);
  vorn_bench::SoundingVoices ours_voices{&port, rate};
  vorn_bench::SoundingVoices peer_voices{&bare->port, rate};
  if (!ours_voices.start_all() || !peer_voices.start_all()) {
    state.SkipWithError("the command ring refused a voice");
    return;
  }
  std::vector<float> buffer(2 * frames);
  const ar::input::InputBuses none;
  const auto ours = [&] {
    const auto start = std::chrono::steady_clock::now();
    shared->device_frames.store(frames);
    const std::uint64_t before = shared->audible_samples.load(std::memory_order_relaxed);
    device->output_to_device_at(std::span(buffer), 2, std::nullopt);
    beep.mix(std::span(buffer), 2);
    const auto spent = [&] {
      return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                            std::chrono::steady_clock::now() - start)
                                            .count());
    };
    shared->audible_samples.store(before + guard.finish(std::span(buffer), 2, rate, spent(), *shared));
    device->track_render().gate->finish(frames, rate, spent(), 0, false);
    benchmark::DoNotOptimize(buffer.data());
  };
  const auto peer = [&] {
    bare->renderer.output_inner(std::span(buffer), 2, none, false, true, true);
    benchmark::DoNotOptimize(buffer.data());
  };
  std::uint64_t late_trips = 0;
  const vorn_bench::Rounds rounds = vorn_bench::paired_rounds(state, ours, peer, [&] {
    // A round the loaded machine held up past two buffers trips the guard:
    // sound goes on again, as the user would turn it on, and the trip is counted.
    if (lifecycle.output_fault().load() == na::device::output_guard::late_fault) {
      ++late_trips;
      lifecycle.output_fault().store(0);
      shared->audible.store(true);
    }
    ours_voices.keep_up();
    peer_voices.keep_up();
  });
  const std::vector<double>& ours_us = rounds.ours;
  const std::vector<double>& peer_us = rounds.peer;
  if (ours_us.empty()) return;
  if (lifecycle.output_fault().load() != 0 || shared->fault() != 0) {
    state.SkipWithError("the guard or the renderer tripped");
    return;
  }
  state.counters["late_trips"] = static_cast<double>(late_trips);
  state.counters["ours_us"] = percentile(ours_us, 0.5);
  state.counters["output_inner_us"] = percentile(peer_us, 0.5);
  state.counters["ours_p99_us"] = percentile(ours_us, 0.99);
  state.counters["output_inner_p99_us"] = percentile(peer_us, 0.99);
  state.counters["ratio"] = percentile(ours_us, 0.5) / percentile(peer_us, 0.5);
  state.counters["p99_ratio"] = percentile(ours_us, 0.99) / percentile(peer_us, 0.99);
}
BENCHMARK(callback_256)->Name("device_render/callback/256")->Iterations(4000)->UseRealTime();

// The conversion the tap makes of each block, alone.
void convert_block(const ar::Pcm& block, std::array<std::int16_t, 512>& out) {
  for (std::size_t i = 0; i < block.frames; ++i) {
    const float l = block.samples[i];
    const float r = block.samples[256 + i];
    if (!std::isfinite(l) || !std::isfinite(r) || std::fabs(l) >= 0.9999f || std::fabs(r) >= 0.9999f) return;
    out[2 * i] = static_cast<std::int16_t>(std::lround(static_cast<double>(l) * 32767.0));
    out[2 * i + 1] = static_cast<std::int16_t>(std::lround(static_cast<double>(r) * 32767.0));
  }
}

void tap_256(benchmark::State& state) {
  auto shared = std::make_shared<ar::Shared>();
  const na::lifecycle::Lifecycle lifecycle = na::lifecycle::Lifecycle::make();
  auto anchor = std::make_shared<na::audio_input::clock::AnchorCell>();
  auto device = std::make_shared<na::audio_send::Device>(shared, lifecycle, anchor);
  na::audio_send::RenderGate gate(device);
  na::audio_send::Control control(device);
  auto tap = control.enable();
  if (!tap) {
    state.SkipWithError(tap.error().c_str());
    return;
  }
  ar::Pcm block;
  block.frames = frames;
  for (std::size_t i = 0; i < frames; ++i) {
    block.samples[i] = 0.4f * std::sin(0.05f * static_cast<float>(i));
    block.samples[256 + i] = 0.3f * std::cos(0.07f * static_cast<float>(i));
  }
  std::array<std::int16_t, 512> converted{};
  std::uint64_t next = 0;
  std::uint64_t sent = 0;
  // The render side, untimed: the block is heard before the send thread looks.
  const auto heard = [&] {
    const std::uint64_t now = na::audio_input::clock::mono_ns();
    anchor->store({next, now, now, now, rate});
    shared->position.store(next + frames);
    gate.finish(frames, rate, 0, 0, false);
  };
  std::vector<double> ours_us, peer_us;
  bool peer_first = true;
  const auto ours = [&] {
    block.start_frame = next;
    control.push(block);
    if (const auto p = tap->pop()) sent += p->frames;
  };
  const auto peer = [&] {
    convert_block(block, converted);
    benchmark::DoNotOptimize(converted.data());
  };
  const auto timed = [](auto& round, std::vector<double>& into) {
    const auto t0 = std::chrono::steady_clock::now();
    round();
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  };
  heard();
  for (auto _ : state) {
    if (peer_first) {
      timed(peer, peer_us);
      timed(ours, ours_us);
    } else {
      timed(ours, ours_us);
      timed(peer, peer_us);
    }
    peer_first = !peer_first;
    state.PauseTiming();
    next += frames;
    heard();
    state.ResumeTiming();
  }
  if (ours_us.empty()) return;
  if (sent != ours_us.size() * frames) state.SkipWithError("a block was not sent");
  state.counters["ours_us"] = percentile(ours_us, 0.5);
  state.counters["convert_us"] = percentile(peer_us, 0.5);
  state.counters["ratio"] = percentile(ours_us, 0.5) / percentile(peer_us, 0.5);
}
BENCHMARK(tap_256)->Name("device_render/tap/256")->Iterations(20000)->UseRealTime();

// "latency/command_to_sound": note-on to sound inside the device render, in frames, at 64, 128 and 256
// frames a buffer (48 kHz, stereo f32): a built-in voice is started through
// the renderer's command ring between two callbacks, as the host's tick does,
// at the audio clock plus the host's live lead; callbacks then run until the
// first non-zero sample. Counters, each in frames:
//   lead         command → requested voice start (the live lead)
//   start_to_out requested voice start → first non-zero sample written
//   total        command → first non-zero sample written
// and `total_ms`, `goal_ms` (two buffers + 2 ms). The time from a MIDI
// message's stamp to the host tick that reads it is not measured here.
void note_on_to_sound(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const auto instrument = static_cast<std::uint32_t>(state.range(1));
  double lead = 0, start_to_out = 0, total = 0;
  for (auto _ : state) {
    std::optional<na::render::Renderer> device = vorn_bench::seeded_device(state, rate);
    if (!device) return;
    ar::Port port = std::move(*device->take_port());
    auto shared = port.shared();
    shared->audible.store(true);
    shared->device_frames.store(static_cast<std::uint32_t>(frames));
    std::vector<float> buffer(2 * frames);
    // A few silent callbacks first, so the clock is past its start.
    for (int i = 0; i < 4; ++i) device->output_to_device_at(std::span(buffer), 2, std::nullopt);

    const std::uint64_t pushed_at = shared->position.load();
    const double lead_s = na::control::bus_host::live_lead(frames, rate);
    const double onset = static_cast<double>(pushed_at) / rate + lead_s;
    const vorn_dsp::VoiceParams note{60, 0.8, onset, 0.3, 1.0, 0.3, 0.01};
    if (!port.commands()
             .push(ar::voice::StartBuiltin{ar::voice::Address{1, 1}, vorn_base::TrackIndex{0}, instrument,
                                           ar::voice::StartBuiltin::Path::Compiled, note})
             .has_value()) {
      state.SkipWithError("the command ring refused the voice");
      return;
    }
    const auto requested = static_cast<std::uint64_t>(std::ceil(onset * rate - 1e-9));
    std::optional<std::uint64_t> first;
    for (int callback = 0; callback < 200 && !first; ++callback) {
      const std::uint64_t at = shared->position.load();
      device->output_to_device_at(std::span(buffer), 2, std::nullopt);
      for (std::size_t f = 0; f < frames && !first; ++f)
        if (buffer[2 * f] != 0.0f || buffer[2 * f + 1] != 0.0f) first = at + f;
    }
    if (!first) {
      state.SkipWithError("no sound within 200 callbacks");
      return;
    }
    lead = static_cast<double>(requested - pushed_at);
    start_to_out = static_cast<double>(*first) - static_cast<double>(requested);
    total = static_cast<double>(*first - pushed_at);
  }
  state.counters["lead"] = lead;
  state.counters["start_to_out"] = start_to_out;
  state.counters["total"] = total;
  state.counters["total_ms"] = total * 1000.0 / rate;
  state.counters["goal_ms"] = (2.0 * static_cast<double>(frames)) * 1000.0 / rate + 2.0;
}
// The first three built-ins, one note each.
BENCHMARK(note_on_to_sound)->Name("latency/command_to_sound")
    ->ArgsProduct({{64, 128, 256}, {0, 1, 2}})->ArgNames({"frames", "builtin"})->Iterations(1);

}  // namespace
