// Reads the bytes as a volume automation edit and prepares it against a few
// lanes, track counts and song lengths: whatever is accepted is a lane the
// song's checks accept.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/src/json.h"
#include "core/fuzz/input.h"
#include "core/src/loop_format/sound.h"
#include "native-audio/src/automation/edit.h"

namespace {
namespace json = vorn_base::json;
namespace automation = vorn_native_audio::automation;
using vorn_core::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  static const automation::Lanes shaped{
      {"track0", {{0, 0.5}, {3, 0.9}, {10, 0.25}, {12, 0.75}, {20, 1}}},
      {"drums", {{4, 0}, {4.5, 1}}},
      {"master", {{0, 1}}},
  };
  for (const automation::Lanes* lanes : {static_cast<const automation::Lanes*>(nullptr), &shaped}) {
    for (const double length : {0.0, 7.5, 32.0, 4096.0}) {
      auto edit = automation::Edit::read(*value);
      if (!edit) return 0;
      const auto prepared = std::move(*edit).prepare(lanes, 2, length);
      if (!prepared) continue;
      require(vorn_core::loop_format::valid_volume(prepared->points), "an accepted lane passes the lane checks");
    }
  }
  return 0;
}
