#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

Result<> Host::attach_audio_tracks(render::TrackPort port,
                                   std::shared_ptr<vorn_platform::audio_input::Backend> inputs) {
  if (!loop_ || audio_tracks_) return std::unexpected(std::string(audio_tracks::text::one_interactive_host));
  const std::uint32_t rate = sample_rate_;
  VORN_TRY(made, audio_tracks::AudioTracks::create({std::move(port), rate, std::move(inputs), {}, {}, {}}));
  audio_tracks_ = std::move(made);
  return {};
}

Result<audio_tracks::AudioTracks*> Host::audio_tracks() {
  if (!audio_tracks_) return std::unexpected(std::string(audio_tracks::text::not_available_here));
  return audio_tracks_.get();
}

}  // namespace vorn_native_audio::control
