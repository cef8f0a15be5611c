/*
 * Reads kits through a reader built from the folder on each call, so this code keeps nothing
 * between calls, and moves what it finds into the view's records.
 */
#include "native-window/src/view/user_kits.h"

#include "native-audio/src/drum_sample/kits.h"

namespace vorn_native_window::view {

namespace {

UserKit view_of(vorn_native_audio::drum_sample::UserKit kit) {
  return UserKit{.id = std::move(kit.id), .name = std::move(kit.name), .sound = std::move(kit.sound)};
}

}  // namespace

std::optional<UserKit> user_kit(const std::filesystem::path& folder, std::string_view id) {
  auto kit = vorn_native_audio::drum_sample::Kits(folder).get(id);
  if (!kit) return std::nullopt;
  return view_of(std::move(*kit));
}

std::vector<UserKit> user_kits(const std::filesystem::path& folder) {
  std::vector<UserKit> kits;
  // Empties the reader's list kit by kit, keeping its order; no kits gives an empty vector.
  for (auto& kit : vorn_native_audio::drum_sample::Kits(folder).list()) kits.push_back(view_of(std::move(kit)));
  return kits;
}

}  // namespace vorn_native_window::view
