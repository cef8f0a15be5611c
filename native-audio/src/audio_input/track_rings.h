// The audio tracks' rings as an output renderer opens them, in its two
// halves: what the output callback plays (the monitored input, resampled to
// the output's rate, and the clips) and what the control side keeps (the
// clip control, the input processor for the input stream and the recording
// ring). Both halves share the input's counters and the output clock anchor.
// The renderer takes the audio tracks' side through this header alone.
#pragma once

#include <cstdint>
#include <memory>

#include "audio-render/src/rings/ring.h"
#include "native-audio/src/audio_input/capture.h"
#include "native-audio/src/audio_input/clips.h"
#include "native-audio/src/audio_input/clock.h"
#include "native-audio/src/audio_input/resample.h"

namespace vorn_native_audio::audio_input {

struct TrackRings {
  // The output callback's.
  resample::MonitorResampler monitor;
  clips::ClipPlayer player;
  // The control side's.
  clips::ClipControl clips;
  capture::InputProcessor processor;
  vorn_audio_render::ring::Consumer<capture::Block> record;
  // Both.
  std::shared_ptr<capture::InputShared> input;
  std::shared_ptr<clock::AnchorCell> anchor;
};

// The rings for an output at `sample_rate`; fixes the clock's epoch before
// the first anchor.
TrackRings track_rings(std::uint32_t sample_rate);

}  // namespace vorn_native_audio::audio_input
