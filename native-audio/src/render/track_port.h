// What the audio tracks hold of the device renderer: the control side of
// the six track buses and their input routes. Apart from the renderer so
// that the tracks' host, and everything that includes it, compiles none of
// the engine.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "audio-render/src/rings/ring.h"
#include "native-audio/src/audio_input/capture.h"
#include "native-audio/src/audio_input/clips.h"
#include "native-audio/src/audio_input/clock.h"

namespace vorn_native_audio::render {

inline constexpr std::size_t track_buses = 6;

// How each audio track takes live input: 0 not routed, 1 mono from input
// channel 1, 2 mono from input channel 2, 3 stereo.
using Routes = std::array<std::atomic<std::uint8_t>, track_buses>;

// The control side of the audio tracks, handed to them at opening.
struct TrackPort {
  audio_input::clips::ClipControl clips;
  audio_input::capture::InputProcessor processor;
  vorn_audio_render::ring::Consumer<audio_input::capture::Block> record;
  std::shared_ptr<audio_input::capture::InputShared> input;
  std::shared_ptr<Routes> routes;
  std::shared_ptr<audio_input::clock::AnchorCell> anchor;
};

}  // namespace vorn_native_audio::render
