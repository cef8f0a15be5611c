// The chain block catalog agents read before they write a chain: which
// blocks each field's chain may hold, their settings, and the name, unit,
// range and default of every parameter, rebuilt from the chain core's own
// tables on every call. Pure; allocates.
#pragma once

#include "base/src/json.h"

namespace vorn_instrument::chain {

vorn_base::json::Value block_catalog();

// A default as the catalog shows it: four decimals, halves away from zero.
double catalog_default(double value) noexcept;

}  // namespace vorn_instrument::chain
