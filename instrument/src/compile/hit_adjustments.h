// What the player side adds to a drum hit. A plain value that travels to the
// audio thread with every custom start.
#pragma once

#include <cstdint>
#include <optional>

#include "dsp/blocks/src/piano/resources.h"

namespace vorn_instrument::compile::percussion {

struct HitAdjustments {
  double tune = 0, decay = 0, tone = 0, drive = 0, punch = 0, snap = 0, spread = 0, gain_db = 0, pan = 0;
  std::optional<vorn_dsp::piano::resources::SampleToken> sample;
  std::optional<std::uint8_t> choke;
};

}  // namespace vorn_instrument::compile::percussion
