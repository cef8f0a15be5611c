// The names of a capture's note samples: "{root key}-{n}", counting the
// samples of each root key in note order, so every name is unique within the
// capture and safe as a file name.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "instrument-lab/src/capture/notes.h"

namespace vorn_instrument_lab::capture {

// (note index, name) for every note with a sample, in note order.
std::vector<std::pair<std::uint64_t, std::string>> sample_names(std::span<const notes::Note> notes);

}  // namespace vorn_instrument_lab::capture
