// 96 built-in voices kept sounding through one renderer port's command ring,
// the load both device benchmarks render under: a voice whose end comes back
// starts again, and the notice rings are emptied so nothing backs up.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <variant>

#include "audio-render/src/renderer/renderer.h"

namespace vorn_bench {

struct SoundingVoices {
  static constexpr std::size_t count = 96;

  vorn_audio_render::Port* port = nullptr;
  std::uint32_t rate = 48'000;
  // The first six built-ins in turn; otherwise every voice is the first.
  bool mixed = true;
  std::array<std::uint32_t, count> owners{};

  bool start(std::size_t i) {
    namespace ar = vorn_audio_render;
    const ar::voice::Address voice{static_cast<std::uint32_t>(i + 1), ++owners[i]};
    const double now = static_cast<double>(port->shared()->position.load()) / rate;
    const vorn_dsp::VoiceParams note{static_cast<double>(40 + (i * 7) % 36), 0.7, now, 0.3, 1.0, 0.3, 0.01};
    return port->commands()
        .push(ar::voice::StartBuiltin{voice, vorn_base::TrackIndex{i % 6}, mixed ? static_cast<std::uint32_t>(i % 6) : 0u,
                                      ar::voice::StartBuiltin::Path::Compiled, note})
        .has_value();
  }
  bool start_all() {
    for (std::size_t i = 0; i < count; ++i)
      if (!start(i)) return false;
    return true;
  }
  void keep_up() {
    namespace ar = vorn_audio_render;
    while (auto a = port->acks().pop()) {
      if (const auto* e = std::get_if<ar::ack::Ended>(&*a))
        if (e->slot >= 1 && e->slot <= count && owners[e->slot - 1] == e->owner) (void)start(e->slot - 1);
    }
    while (port->capture().pop()) {
    }
    (void)port->collect_retired_plans();
  }
};

}  // namespace vorn_bench
