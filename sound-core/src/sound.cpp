/*
 * Derives a new track's sound by laying instrument defaults over a given sound and admitting the
 * result.
 */
#include "sound-core/src/sound.h"

#include "instrument/src/compile/instrument.h"

namespace vorn_sound_core::sound {

vorn_core::music_settings::Sound starting_sound(const vorn_core::music_settings::Sound& sound,
                                                const vorn_instrument::compile::CompiledInstrument* instrument) {
  vorn_core::music_settings::Sound s = sound;
  s.brightness = 1.0;
  if (instrument && instrument->defaults) {
    const auto& d = *instrument->defaults;
    // Defaults hold milliseconds and the sound holds seconds: 450 becomes 0.45. A brightness of
    // 6200 becomes about 0.73.
    s.attack = d.attack_ms / 1000.0;
    s.release = d.release_ms / 1000.0;
    s.brightness = d.brightness / 8500.0;
    s.reverb = d.reverb;
  }
  return s.admitted();
}

}  // namespace vorn_sound_core::sound
