// The session store's number text: the scripting language's Number to String,
// used for note names and the MIDI file writer. It lives with base's other
// number texts.
#pragma once

#include "base/src/number_text.h"

namespace vorn_core::session {

using vorn_base::number_text;

}  // namespace vorn_core::session
