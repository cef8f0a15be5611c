// Note-on to sound inside the device render, in frames, at 64, 128 and 256
// frames a buffer (48 kHz, stereo f32): a built-in voice is started through
// the renderer's command ring between two callbacks, as the host's tick does,
// at the audio clock plus the host's live lead; callbacks then run until the
// first non-zero sample. Counters, each in frames:
//   lead         command → requested voice start (the live lead)
//   start_to_out requested voice start → first non-zero sample written
//   total        command → first non-zero sample written
// and `total_ms`, `goal_ms` (two buffers + 2 ms). The time from a MIDI
// message's stamp to the host tick that reads it is not measured here.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "audio-render/src/renderer/renderer.h"
#include "bench/device_renderer.h"
#include "native-audio/src/control/bus_host.h"
#include "native-audio/src/render/renderer.h"

namespace {

namespace ar = vorn_audio_render;
namespace na = vorn_native_audio;

constexpr std::uint32_t rate = 48'000;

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
