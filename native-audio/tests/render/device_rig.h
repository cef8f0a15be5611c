// A device renderer with the parts a stream callback would hold beside it
// (guard, beep player, lifecycle), and the callback's per-buffer sequence:
// render, beep, guard, gate. No device: the test thread plays the callback.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "audio-render/src/commands/voice_command.h"
#include "native-audio/src/audio_send/attach.h"
#include "native-audio/src/control/host.h"
#include "native-audio/src/lifecycle/lifecycle.h"
#include "native-audio/src/device/output_guard.h"
#include "native-audio/src/device/test_sound.h"
#include "native-audio/src/render/entropy.h"
#include "native-audio/src/render/renderer.h"

namespace vorn_native_audio::device_test {

inline constexpr std::uint32_t rate = 48'000;

// Prepared under a fixed seed, so that two rigs render the same music.
inline std::unique_ptr<render::Renderer> make_renderer(std::uint32_t sample_rate = rate) {
  const render::SeedScope seed(7);
  auto r = render::Renderer::with_mix(sample_rate, {});
  if (!r) return nullptr;
  return std::make_unique<render::Renderer>(std::move(*r));
}

struct Rig {
  std::unique_ptr<render::Renderer> renderer = make_renderer();
  std::optional<render::TrackPort> tracks = renderer ? renderer->take_track_port() : std::nullopt;
  std::unique_ptr<control::Host> host;
  lifecycle::Lifecycle lifecycle = lifecycle::Lifecycle::make();
  std::shared_ptr<device::test_sound::Signal> signal = std::make_shared<device::test_sound::Signal>(rate, false);
  device::output_guard::OutputGuard guard{lifecycle, 0};
  std::optional<device::test_sound::Diagnostic> beep;
  std::uint32_t owner = 0;

  Rig() {
    if (!renderer) return;
    auto made = control::Host::with_mode(std::move(*renderer->take_port()), std::move(*renderer->take_click()), rate,
                                         false, 0.0, true, control::custom_host::Instruments::create());
    if (!made) return;
    host = std::move(*made);
    beep.emplace(signal, host->port().shared(), lifecycle);
  }
  explicit operator bool() const { return renderer != nullptr && host != nullptr; }
  vorn_audio_render::Port& ports() { return host->port(); }
  // The Link audio tap's sides, as the device session's opening joins them.
  void attach_tap() {
    host->attach_audio_send(audio_send::attach(host->port().shared(), renderer->track_render().gate, lifecycle, tracks->anchor));
  }
  vorn_audio_render::Shared& shared() { return renderer->shared(); }
  void sound_on() { shared().audible.store(true); }

  // Built-in voice `i` (of 96) on track i mod 6, through the command ring.
  bool start(std::size_t i) {
    const vorn_audio_render::voice::Address voice{static_cast<std::uint32_t>(i + 1), ++owner};
    const double now = static_cast<double>(shared().position.load()) / rate;
    const vorn_dsp::VoiceParams note{static_cast<double>(48 + (i * 5) % 24), 0.7, now, 0.3, 1.0, 0.3, 0.01};
    return ports().commands()
        .push(vorn_audio_render::voice::StartBuiltin{voice, vorn_base::TrackIndex{i % 6},
                                                     static_cast<std::uint32_t>(i % 6),
                                                     vorn_audio_render::voice::StartBuiltin::Path::Compiled, note})
        .has_value();
  }
  // Empties the notice rings the host would collect.
  void drain() {
    while (ports().acks().pop()) {
    }
    while (ports().capture().pop()) {
    }
    (void)ports().collect_retired_plans();
  }

  // One stream callback: render, beep, guard, gate; what the guard let through.
  // The time spent is the given one, not the clock's: a loaded test machine
  // must not trip the guard's lateness. `timing` is the device's, when given.
  template <class Sample>
  std::uint64_t callback(std::span<Sample> samples, std::size_t channels, std::uint64_t elapsed_ns = 0,
                         std::uint64_t device_changes = 0, std::optional<render::Timing> timing = std::nullopt) {
    if (channels >= 1 && channels <= samples.size())
      shared().device_frames.store(static_cast<std::uint32_t>(samples.size() / channels));
    const std::uint64_t before = shared().audible_samples.load();
    renderer->output_to_device_at(samples, channels, timing);
    beep->mix(samples, channels);
    const std::uint64_t count = guard.finish(samples, channels, rate, elapsed_ns, shared());
    shared().audible_samples.store(before + count);
    const auto frames = channels == 0 ? 0 : static_cast<std::uint32_t>(samples.size() / channels);
    if (auto& gate = renderer->track_render().gate) gate->finish(frames, rate, elapsed_ns, device_changes, false);
    return count;
  }
};

}  // namespace vorn_native_audio::device_test
