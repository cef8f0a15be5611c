// The sound a new track starts with. Pure.
#pragma once

#include "core/src/music_settings/music_settings.h"

namespace vorn_instrument::compile {
struct CompiledInstrument;
}

namespace vorn_sound_core::sound {

// `sound` at full brightness, or with the instrument's control defaults when
// it has them (the level stays), admitted into the sound's ranges.
vorn_core::music_settings::Sound starting_sound(const vorn_core::music_settings::Sound& sound,
                                                const vorn_instrument::compile::CompiledInstrument* instrument);

}  // namespace vorn_sound_core::sound
