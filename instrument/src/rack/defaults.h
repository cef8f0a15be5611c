// The block a new rack unit of each Add-menu type starts from: the unit the
// menu adds, the reference for every knob's default and the cost the menu
// shows. Pure; each call builds a new value.
#pragma once

#include <optional>
#include <string_view>

#include "base/src/json.h"

namespace vorn_instrument::rack {

// The default block of one of the 18 menu types (byte-exact), else nothing.
std::optional<vorn_base::json::Value> rack_default(std::string_view type);

}  // namespace vorn_instrument::rack
