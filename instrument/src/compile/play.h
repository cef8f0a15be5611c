// What the renderer sends a held note of a compiled instrument when its
// controls move or it glides to another key. Both run on the audio thread
// and allocate nothing.
#pragma once

#include <cstdint>
#include <optional>

#include "dsp/engine/src/voice_command.h"
#include "dsp/voices/src/bowed/bowed.h"
#include "dsp/voices/src/instrument_profile.h"
#include "dsp/voices/src/synth/synth.h"

namespace vorn_instrument::compile {

// The values a held modal note follows when the controls move.
struct LiveValues {
  std::optional<vorn_dsp::bowed::Live> bowed;
  std::uint8_t bowed_mask = 0;
  vorn_dsp::synth::LiveUpdate ladder{};

  // The engine command that sets them on the held voice `id`.
  vorn_dsp::VoiceCommand command(std::uint32_t id) const noexcept;
};

// The engine command that moves the held voice `id` to the note's key (a
// mono voice glides there).
vorn_dsp::VoiceCommand legato_command(std::uint32_t id, const vorn_dsp::VoiceParams& params) noexcept;

}  // namespace vorn_instrument::compile
