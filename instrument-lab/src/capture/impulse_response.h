// The room's impulse response from its plan: the synthetic tail, corrected
// three times so that every band's measured decay meets the plan (each band's
// working time kept within half and twice its target), then synthesised once
// more without the direct sound. Pure; never fails.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "instrument-lab/src/capture/room/synthesis.h"

namespace vorn_instrument_lab::capture {

// Two channels when the plan has a stereo correlation, else one; `rate` is a
// recording's rate, 8 to 384 kHz.
std::vector<std::vector<float>> impulse_response(const room::ImpulsePlan& plan, std::uint32_t rate);

// One correction round: each band measured at a positive finite time has its
// working time scaled by its target over that time, kept within half and
// twice the target; the other bands keep theirs.
void correct(room::ImpulsePlan& working, const std::array<double, room::band_count>& targets,
             const std::array<room::BandDecay, room::band_count>& measured);

}  // namespace vorn_instrument_lab::capture
