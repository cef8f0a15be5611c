// Stand-in for the compiled built-in instruments until they land.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "dsp/blocks/src/error.h"
#include "dsp/engine/src/engine.h"

namespace vorn_audio_render::builtins_seam {

inline constexpr std::uint8_t start_compiled = 4, start_sampled = 5;

class Builtins {
 public:
  static std::expected<Builtins, std::string> compile() { return Builtins{}; }
  vorn_dsp::Result<> start(vorn_dsp::InstrumentEngine&, std::uint32_t, std::size_t, const vorn_dsp::VoiceParams&,
                           std::uint8_t, bool, std::uint64_t) const noexcept {
    return std::unexpected(vorn_dsp::Error::NotPrepared);
  }
};

}  // namespace vorn_audio_render::builtins_seam
