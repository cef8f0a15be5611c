#include "native-audio/src/bounce/midi.h"

#include "sound-core/src/drums.h"

namespace vorn_native_audio::bounce::midi {

std::string kit_name(std::string_view kit) {
  const std::string_view id = vorn_sound_core::drums::kit_for(kit);
  for (const auto& shipped : vorn_sound_core::drums::kits()) {
    if (shipped.id == id) return shipped.name;
  }
  return "Drums";
}

}  // namespace vorn_native_audio::bounce::midi
