// The drum page's view at one beat, and its JSON.
#pragma once

#include <string>

#include "base/src/json.h"
#include "core/src/drum_machine/model.h"

namespace vorn_core::drum_machine {

// {"mode","selected","pattern","steps","fill"[,"queued"]}, compact.
std::string to_text(const DrumView& view);
vorn_base::json::Value to_value(const DrumView& view);

}  // namespace vorn_core::drum_machine
