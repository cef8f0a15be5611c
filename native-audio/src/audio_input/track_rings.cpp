/*
 * Opens the clip rings and the input rings for one output rate and hands their ends over in a
 * single struct.
 */
#include "native-audio/src/audio_input/track_rings.h"

#include <utility>

namespace vorn_native_audio::audio_input {

TrackRings track_rings(std::uint32_t sample_rate) {
  auto clips = clips::clip_channel(sample_rate);
  auto inputs = capture::input_rings();
  (void)clock::epoch();
  auto anchor = std::make_shared<clock::AnchorCell>();
  // `inputs.shared` is passed without a move here, because the returned struct still takes it
  // below.
  resample::MonitorResampler monitor(std::move(inputs.monitor), inputs.shared, sample_rate);
  return TrackRings{std::move(monitor),          std::move(clips.player), std::move(clips.control),
                    std::move(inputs.processor), std::move(inputs.record), std::move(inputs.shared),
                    std::move(anchor)};
}

}  // namespace vorn_native_audio::audio_input
