// Units in test failures as their saved JSON.
#pragma once

#include <ostream>

#include "base/src/json.h"
#include "instrument/src/rack/unit.h"

namespace vorn_instrument::rack {
inline void PrintTo(const Unit& unit, std::ostream* out) { *out << vorn_base::json::dump(unit.document()); }
}  // namespace vorn_instrument::rack
