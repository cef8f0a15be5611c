// The send tap's three sides over a bare renderer state: the test plays the
// control thread (blocks), the output callback (clock and gate) and the send
// thread (pops).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "audio-render/src/rings/pcm.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/audio_send/tap.h"

namespace vorn_native_audio::tap_test {

inline constexpr std::uint32_t rate = 48'000;

struct Sides {
  std::shared_ptr<vorn_audio_render::Shared> shared = std::make_shared<vorn_audio_render::Shared>();
  lifecycle::Lifecycle lifecycle = lifecycle::Lifecycle::make();
  std::shared_ptr<audio_input::clock::AnchorCell> anchor = std::make_shared<audio_input::clock::AnchorCell>();
  std::shared_ptr<audio_send::Device> device = std::make_shared<audio_send::Device>(shared, lifecycle, anchor);
  audio_send::RenderGate gate{device};
  audio_send::Control control{device};

  // One device buffer of `frames` frames heard from now on: the anchor at its
  // start, the clock moved on, the gate updated.
  void buffer(std::uint32_t frames = 256, std::uint64_t device_changes = 0) {
    const std::uint64_t now = audio_input::clock::mono_ns();
    anchor->store({shared->position.load(), now, now, now, rate});
    shared->position.fetch_add(frames);
    shared->device_frames.store(frames);
    gate.finish(frames, rate, 0, device_changes, false);
  }
};

// A block of `frames` frames from `start`, every sample `value`.
inline vorn_audio_render::Pcm block(std::uint64_t start, std::uint64_t frames = 256, float value = 0.25f) {
  vorn_audio_render::Pcm p;
  p.start_frame = start;
  p.frames = frames;
  for (std::size_t i = 0; i < frames; ++i) {
    p.samples[i] = value;
    p.samples[256 + i] = -value;
  }
  return p;
}

}  // namespace vorn_native_audio::tap_test
