// "kit.json" of a drum kit file: the kit's name and its sound. `read` refuses
// anything else with a kit sentence; `document` is what the packer stores;
// `carrier` lists the kit's pad samples the way a song's drum machine does, so
// the opener's check that every asset is used serves kit files unchanged.
#pragma once

#include <string>
#include <string_view>

#include "base/src/json.h"
#include "core/src/drum_machine/model.h"
#include "vorn-file/src/error.h"

namespace vorn_file::kinds::kit {

inline constexpr std::string_view format = "vorn.kit-file";
inline constexpr std::uint64_t version = 1;

struct Kit {
  std::string name;  // already cleaned by the drum machine's rule
  vorn_core::drum_machine::KitSound sound;
  friend bool operator==(const Kit&, const Kit&) = default;
};

Result<Kit> read(std::string_view bytes);
vorn_base::json::Value document(std::string_view name, const vorn_core::drum_machine::KitSound& sound);
vorn_base::json::Value carrier(const Kit& kit);

}  // namespace vorn_file::kinds::kit
