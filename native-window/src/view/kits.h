// The drum kits that ship with the program, by the id and name the page
// shows them with.
#pragma once

#include <string>
#include <vector>

namespace vorn_native_window::view {

struct ShippedKit {
  std::string id;
  std::string name;
};

std::vector<ShippedKit> shipped_kits();

}  // namespace vorn_native_window::view
