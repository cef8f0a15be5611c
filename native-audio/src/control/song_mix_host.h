// The open song's mix edits: each runs one mixer, organ, sound or scene
// change and counts it as an edit of the song's mix when it moved the
// settings or the scene revision, so the persistence layer notices.
//
// Control thread only, as `Host::edit_song_mix`.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/src/json.h"
#include "core/src/music_settings/music_settings.h"

namespace vorn_native_audio::control::song_mix {

struct StripControl {
  std::uint32_t strip = 0;
  std::uint32_t control = 0;
  double value = 0.0;
};
struct Reset {
  std::optional<std::uint32_t> strip;  // none: every strip
};
struct OrganSettings {
  vorn_core::music_settings::Organ organ;
};
struct Scene {
  vorn_base::json::Value value;
};
// The sound edits join as their host operation comes.
using Edit = std::variant<StripControl, Reset, OrganSettings, Scene>;

}  // namespace vorn_native_audio::control::song_mix
