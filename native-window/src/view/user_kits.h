// The player's own drum kits as the layers above the session read them: one
// kit of a kits folder by its id, or all of them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/drum_machine/model.h"

namespace vorn_native_window::view {

struct UserKit {
  std::string id;
  std::string name;
  vorn_core::drum_machine::KitSound sound;
};

// Nothing for an id that is not a user kit's, or a missing or damaged file.
std::optional<UserKit> user_kit(const std::filesystem::path& folder, std::string_view id);
// The kits that read, in the order of their numbers.
std::vector<UserKit> user_kits(const std::filesystem::path& folder);

}  // namespace vorn_native_window::view
