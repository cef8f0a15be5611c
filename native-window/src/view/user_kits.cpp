#include "native-window/src/view/user_kits.h"

#include "native-audio/src/drum_sample/kits.h"

namespace vorn_native_window::view {

std::optional<UserKit> user_kit(const std::filesystem::path& folder, std::string_view id) {
  auto kit = vorn_native_audio::drum_sample::Kits(folder).get(id);
  if (!kit) return std::nullopt;
  return UserKit{.id = std::move(kit->id), .name = std::move(kit->name), .sound = std::move(kit->sound)};
}

}  // namespace vorn_native_window::view
