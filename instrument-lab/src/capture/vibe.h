// The capture report's vocabulary: four two-ended axes with their reasons
// (clean-worn, gentle-pushed, close-far, small-vast), the attitude and
// environment words and their one-sentence descriptions. Pure functions of the
// stage results; nothing fails, a missing measure only removes its evidence.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "instrument-lab/src/capture/dynamics.h"
#include "instrument-lab/src/capture/modulation.h"
#include "instrument-lab/src/capture/noise.h"
#include "instrument-lab/src/capture/room/room.h"
#include "instrument-lab/src/capture/saturation.h"
#include "instrument-lab/src/capture/stereo/stereo.h"
#include "instrument-lab/src/capture/tone.h"

namespace vorn_instrument_lab::capture::vibe {

struct Axis {
  std::vector<std::string> basis;  // strongest first
  double value = 0;                // 0 clean, gentle, close, small; 1 the other end
  double confidence = 0;
};

struct AttitudeView {
  const noise::NoiseFloor& noise_floor;
  const tone::Tone& tone;
  const dynamics::Dynamics& dynamics;
  const saturation::Saturation& saturation;
  const modulation::Modulation& wow_flutter;
  const stereo::Stereo& stereo;
  double seconds = 0;
  bool decaying = false;
};

// (score, text) in the order observed; 1 alone puts the recording at the far end.
using Evidence = std::vector<std::pair<double, std::string>>;

struct Combined {
  double value = 0;
  std::vector<std::string> basis;
};
Combined combine(const Evidence& evidence);

Axis clean_worn(const AttitudeView& view);
Axis gentle_pushed(const AttitudeView& view);
std::vector<const char*> attitude_words(const AttitudeView& view, const Axis& clean_worn, const Axis& gentle_pushed);
std::string attitude_description(const AttitudeView& view, const Axis& clean_worn, const Axis& gentle_pushed);

Axis close_far(const room::Room& room);
Axis small_vast(const room::Room& room);
std::vector<const char*> environment_words(const room::Room& room, const Axis& close_far, const Axis& small_vast);
std::string environment_description(const room::Room& room, const Axis& close_far, const Axis& small_vast,
                                    const std::vector<const char*>& words);

// Mean decay of bands a and b over that of the 500 Hz and 1 kHz bands.
std::optional<double> band_ratio(const room::Room& room, std::size_t a, std::size_t b);

}  // namespace vorn_instrument_lab::capture::vibe
