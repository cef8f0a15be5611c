// What an agent reads before it edits a rack or a saved chain: the Add menu's
// groups with each type's cost, the 24 faces with their front knobs and
// displays, and the budgets a rack keeps. Rebuilt on every call from the face
// table, the menu rule and the rack compiler, so it agrees with what a rack
// accepts. Pure; allocates (each cost is a compile).
#pragma once

#include "base/src/json.h"

namespace vorn_instrument::rack {

vorn_base::json::Value catalog();

}  // namespace vorn_instrument::rack
