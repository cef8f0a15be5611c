// Stand-in for the compiled built-in instruments until they land.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "dsp/blocks/src/error.h"
#include "dsp/engine/src/engine.h"

namespace vorn_audio_render::builtins_seam {

enum class Path : std::uint8_t { Compiled, SampledPiano, Organ };

struct StartPath {
  Path path = Path::Compiled;
  std::uint32_t registration = 0;
  bool registration_set = false;
};

// compile() always succeeds, while start() always answers NotPrepared and touches neither the
// engine nor its other arguments. A caller can therefore hold a value of this type but must handle
// the refusal of each start.
class Builtins {
 public:
  static std::expected<Builtins, std::string> compile() { return Builtins{}; }
  vorn_dsp::Result<> start(vorn_dsp::InstrumentEngine&, std::uint32_t, std::size_t, const vorn_dsp::VoiceParams&,
                           StartPath, std::uint64_t) const noexcept {
    return std::unexpected(vorn_dsp::Error::NotPrepared);
  }
};

}  // namespace vorn_audio_render::builtins_seam
