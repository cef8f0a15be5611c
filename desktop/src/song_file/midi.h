// A Standard MIDI File the user picks becomes a new song of the song list,
// opened at once: the page's `desktop_midi_import`.
//
// Threads: the command is a job of the task runtime; the panel runs on a
// blocking job, and the read, the conversion, the adoption and the open run
// on one under the song list lock, which the bounded read keeps short.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "core/src/midi_import/song.h"
#include "desktop-protocol/src/song_file/answers.h"
#include "desktop/src/song_file/song_file.h"
#include "native-window/src/songs/engine.h"
#include "native-window/src/songs/songs.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::song_file::midi {

// One byte more than the conversion takes: a longer file reaches it too
// long and is refused there, and no more of it is read.
inline constexpr std::uint64_t read_bytes = 5242881;
inline constexpr std::string_view fallback_title = "MIDI song";

vorn_base::Result<vorn_core::midi_import::song::MidiSong> read(const std::filesystem::path& file);

// The file's name without its extension, trimmed; "MIDI song" when nothing
// is left.
std::string title(const std::filesystem::path& file);

vorn_base::Result<vorn_desktop_protocol::song_file::MidiImported> keep_and_open(
    vorn_native_window::songs::Songs& songs, vorn_native_window::songs::Engine& engine,
    const vorn_core::midi_import::song::MidiSong& converted, const std::string& title);

vorn_platform::tasks::Job<Answer<vorn_desktop_protocol::song_file::MidiImported>> desktop_midi_import(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::shared_ptr<const songs::State> songs, std::uint32_t version);

}  // namespace vorn_desktop::song_file::midi
