// "instrument.json" of an instrument file only names the instrument; its
// files travel as assets. The carrier is a song-shaped record listing the one
// instrument, so packing and opening reuse the song's reference sets.
#pragma once

#include <string>
#include <string_view>

#include "base/src/json.h"
#include "vorn-file/src/error.h"

namespace vorn_file::kinds::instrument {

inline constexpr std::string_view format = "vorn.instrument-file";
inline constexpr std::uint64_t version = 1;

vorn_base::json::Value document(std::string_view id);
vorn_base::json::Value carrier(std::string_view id);
// The instrument's id.
Result<std::string> read(std::string_view bytes);

}  // namespace vorn_file::kinds::instrument
