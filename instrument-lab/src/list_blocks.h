// The block listing: everything an agent reads before it writes a definition
// or a character, in one JSON object of twelve keys. Both schemas, the chain
// block catalog, the shipped characters and the built-in definitions, each
// compiled on every call so the listing shows the engine's own reading of
// them. Reads only data built into the program; allocates; keeps nothing.
#pragma once

#include "base/src/json.h"

namespace vorn_instrument_lab {

vorn_base::json::Value list_blocks();

}  // namespace vorn_instrument_lab
