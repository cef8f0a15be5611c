// The part of the music settings a song carries with it: the mixer strips,
// the organ, the current instrument sound, the remembered sounds (built-in
// ids and the song's own custom instruments) and the page's opaque scene.
// Saved under the song's "mix" and brought back over the user's settings when
// the song opens. Pure values and functions; they allocate.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/src/json.h"
#include "core/src/strips/strips.h"
#include "core/src/music_settings/music_settings.h"

namespace vorn_core::song_mix {

using vorn_base::json::Value;

inline constexpr std::size_t max_scene_bytes = 65536;

// An object whose compact text is at most 65,536 bytes, else none.
std::optional<Value> scene(const Value& value);

struct SongMix {
  mixer::MixerState mixer = mixer::MixerState::make(mixer::Shape::make(6));
  music_settings::Organ organ;
  std::optional<Value> scene;
  music_settings::Sound sound;
  music_settings::Sounds sounds;

  // Whether an id that is not a catalog id names one of the song's own instruments.
  using Accepts = std::function<bool(std::string_view)>;

  static SongMix of(const music_settings::MusicSettings& settings, std::optional<Value> scene = std::nullopt);
  // The settings with this mix's mixer, sounds and organ; not checked.
  music_settings::MusicSettings apply(const music_settings::MusicSettings& settings) const;
  // {"mixer", "sound", "sounds", "organ", "scene"?}
  Value to_value() const;
  static std::optional<SongMix> read_for(const Value& value, const music_settings::MusicSettings& settings,
                                         const Accepts& accepts);
};

}  // namespace vorn_core::song_mix
