// The music settings as the audio host holds them: taken for persistence,
// and applied from a stored copy before the session makes any sound.
// Methods of `Host` (music_settings.cpp); the thread that owns the host.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/src/music_settings/music_settings.h"

namespace vorn_native_audio::control::music_settings {

inline constexpr std::string_view restore_closed =
    "Native preferences restore is no longer available in this musical session.";
inline constexpr std::string_view invalid = "Invalid musical preferences.";
inline constexpr std::string_view not_builtin = "Saved instrument is not yet available in the native renderer.";

// What a host starts with: the tempo and playback of a loop not yet
// published, and the accompaniment's level.
inline constexpr double new_loop_bpm = 100;
inline constexpr double default_accompaniment_volume = 1.5;

// The settings a host holds before anything is restored, chosen or played:
// what a song without stored preferences is read over. Needs no host.
vorn_core::music_settings::MusicSettings defaults();

// A song's sounds of instruments that are not built in, by id: its custom sounds.
std::map<std::string, vorn_core::music_settings::Sound, std::less<>> custom_sounds(
    const vorn_core::music_settings::Sounds& sounds);

}  // namespace vorn_native_audio::control::music_settings
