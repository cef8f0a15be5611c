// One recorded note's sample cut out of the recording with raised-cosine fades
// in and out, computed in 32-bit floats as the sample files hold them.
#pragma once

#include <vector>

#include "audio-assets/src/wav.h"
#include "instrument-lab/src/capture/notes.h"

namespace vorn_instrument_lab::capture {

// [left, right] when `stereo`, else [left]; both of the same length, empty when
// the sample lies outside the recording or ends before it starts.
std::vector<std::vector<float>> slice_sample(const vorn_audio_assets::wav::Audio& audio,
                                             const notes::NoteSample& sample, bool stereo);

}  // namespace vorn_instrument_lab::capture
