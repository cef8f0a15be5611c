/*
 * Copies the id and name of each kit in the sound core's list, keeping that list's order.
 */
#include "native-window/src/view/kits.h"

#include "sound-core/src/drums.h"

namespace vorn_native_window::view {

std::vector<ShippedKit> shipped_kits() {
  std::vector<ShippedKit> out;
  for (const auto& kit : vorn_sound_core::drums::kits()) out.push_back({.id = kit.id, .name = kit.name});
  return out;
}

}  // namespace vorn_native_window::view
