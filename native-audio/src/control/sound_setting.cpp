// The host's default instrument sound, set from restored settings, an
// applied song mix or a song-mix edit.
#include "native-audio/src/control/host.h"

namespace vorn_native_audio::control {

Result<> Host::set_sound(const SoundSettings& sound) {
  if (!sound.valid()) return std::unexpected(std::string("Invalid instrument sound settings."));
  const SoundSettings& now = sound_;
  if (sound.attack == now.attack && sound.release == now.release && sound.brightness == now.brightness &&
      sound.volume == now.volume && sound.reverb == now.reverb) {
    return {};
  }
  // Attack, release and brightness shape the next voices only; the mixer
  // hears of volume and reverb, and nothing is kept if it cannot.
  if (sound.volume != now.volume || sound.reverb != now.reverb) {
    if (auto sent = send_mixer(vorn_audio_render::mixing::VolumeReverb{sound.volume, sound.reverb}); !sent) return sent;
  }
  sound_ = sound;
  return raise_settings_revision();
}

}  // namespace vorn_native_audio::control
