// An audio host over a real renderer run synchronously on the test's thread:
// 48 kHz, the offline buffer rendered between pumps. Shared by the host's
// tests and benchmarks.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio-render/src/input/input.h"
#include "audio-render/src/renderer/renderer.h"
#include "native-audio/src/control/host.h"

namespace vorn_test::host {

inline constexpr std::uint32_t rate = 48000;

struct Rig {
  std::optional<vorn_audio_render::Renderer> renderer;
  std::unique_ptr<vorn_native_audio::control::Host> host;
  std::array<float, vorn_audio_render::offline_samples> buffer{};

  // Renders `blocks` offline buffers of 256 frames.
  void render(std::size_t blocks = 1) {
    const vorn_audio_render::input::InputBuses buses;
    for (std::size_t i = 0; i < blocks; ++i) renderer->output_inner(buffer, 2, buses, true, false, true);
  }
  // Hands the renderer's acknowledgements to the host, as the tick's notice
  // collection does; the count of plan acknowledgements among them.
  std::size_t acknowledge_plans() {
    std::size_t count = 0;
    while (auto ack = host->port().acks().pop()) {
      if (std::holds_alternative<vorn_audio_render::ack::Plan>(*ack)) ++count;
      (void)host->acknowledge(*ack);
    }
    return count;
  }
  // Renders until the audio clock reaches `seconds`.
  void render_to(double seconds) {
    while (host->now() < seconds) render();
  }
  // One control tick after each offline buffer, the control clock following
  // the audio clock `lead` seconds ahead (a renderer running behind); the
  // left channel is kept when `left` is given. The first refusal of a tick
  // ends the run.
  vorn_base::Result<> play(double seconds, std::vector<float>* left = nullptr, double lead = 0.0) {
    const double end = host->now() + seconds;
    while (host->now() < end) {
      render();
      if (left)
        for (std::size_t i = 0; i < buffer.size(); i += 2) left->push_back(buffer[i]);
      if (auto ticked = host->pump(host->now() + lead); !ticked) return ticked;
    }
    return {};
  }
};

struct Options {
  bool interactive = true;
  bool capture = false;
  double capture_seconds = 0.0;
  std::optional<vorn_native_audio::control::custom_host::Instruments> instruments;
};

// The host's refusal, or the rig.
inline vorn_base::Result<Rig> make(const Options& options = {}) {
  auto prepared = vorn_audio_render::Renderer::prepare(rate, 0, true, false, {}, vorn_audio_render::offline_noise);
  if (!prepared) return std::unexpected(prepared.error());
  Rig rig;
  rig.renderer.emplace(std::move(prepared->renderer));
  auto host = vorn_native_audio::control::Host::with_mode(
      std::move(prepared->port), std::move(prepared->click), rate, options.capture, options.capture_seconds,
      options.interactive,
      options.instruments ? *options.instruments : vorn_native_audio::control::custom_host::Instruments::create());
  if (!host) return std::unexpected(host.error());
  rig.host = std::move(*host);
  return rig;
}

}  // namespace vorn_test::host
