// A render held against a recording of the same phrase: the instrument plays
// the phrase at the recording's rate and both are measured by the same
// analysis on the phrase's note times (no alignment in time is made), then
// told apart as render minus reference. Pure functions on the caller's
// thread; the render takes the helpers its options ask for.
#pragma once

#include <expected>
#include <string>

#include "audio-assets/src/wav.h"
#include "base/src/json.h"
#include "instrument-lab/src/phrase.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument-lab/src/render_phrase.h"
#include "instrument-lab/src/report.h"

namespace vorn_instrument_lab {

struct Comparison {
  Analysis reference;  // the recording against the phrase's notes
  Report render;
  vorn_audio_assets::wav::Audio audio;  // what was rendered, at the recording's rate

  // {"sign", "loudness", "rms", "centroid", "notes"}: every value the render's
  // minus the reference's, null where either side lacks the measure.
  vorn_base::json::Value differences() const;
};

// Fails only when the render does, with the render's own text.
std::expected<Comparison, std::string> compare_to_reference(const render::Definition& definition,
                                                            const phrase::Phrase& phrase,
                                                            const vorn_audio_assets::wav::Audio& reference,
                                                            const Options& options);

}  // namespace vorn_instrument_lab
