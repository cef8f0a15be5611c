// The process-wide built-in instruments: compiled once, on first use, from
// any thread; concurrent first callers wait for that one build. A failed
// build is not retried: every later call gives the same text.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "instrument/src/builtins/start_path.h"

namespace vorn_audio_render {

using Builtins = vorn_instrument::builtins::Builtins;

std::expected<std::reference_wrapper<const Builtins>, std::string> instruments();

}  // namespace vorn_audio_render
