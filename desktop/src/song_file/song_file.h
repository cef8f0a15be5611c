// Songs written to and opened from song files at a place the user picks:
// the page's `desktop_song_file_save` and `desktop_song_file_open`, their
// admission (shared with the MIDI import), and the helpers they are made of.
//
// Threads: the commands are jobs of the task runtime; the panels, the song
// list work, the import into the data folder and the write each run on a
// blocking job the command awaits. An open holds the song list lock for its
// whole store work (admission, import, adding, opening); a save holds it only
// to get the document, and packs and writes that copy after.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "desktop-protocol/src/song_file/answers.h"
#include "desktop-protocol/src/song_file/source.h"
#include "desktop/src/song_file/open.h"
#include "native-window/src/session/handle.h"
#include "native-window/src/songs/engine.h"
#include "native-window/src/songs/songs.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/runtime.h"
#include "vorn-file/src/store/data_dir.h"

namespace vorn_desktop {
struct Desktop;
}
namespace vorn_desktop::songs {
class State;
}

namespace vorn_desktop::song_file {

namespace text {
inline constexpr std::string_view stop_recording = "Stop recording before saving the song.";
inline constexpr std::string_view empty_song = "This song is empty: record something first.";
}  // namespace text

inline constexpr std::string_view extension = "vornsong";

// The session's status when a song file command may run now, else why not.
vorn_base::Result<vorn_native_window::session::Status> admitted(std::uint32_t version, Desktop& desktop);

// The title's file stem and ".vornsong".
std::string file_name(std::string_view title);

// The data folder and the library folder it resolves to.
vorn_file::store::data_dir::DataDir store(const std::filesystem::path& data);

// `VORN_DESKTOP_QA_OPEN_SONG` in an automation run.
std::optional<std::filesystem::path> qa_song_file();

// Adds the imported song unless the list holds it, and opens it; `notice` is
// left for the command.
vorn_base::Result<vorn_desktop_protocol::song_file::SongFileOpened> open_imported(
    vorn_native_window::songs::Songs& songs, vorn_native_window::songs::Engine& engine, open::Imported imported);

// "“Title” was added to your songs, but it couldn't open yet: " + why
// ("The song" for a title of only white space).
std::string added_not_opened(std::string_view title, std::string_view why);

template <class T>
using Answer = vorn_base::Result<std::optional<T>>;

vorn_platform::tasks::Job<Answer<vorn_desktop_protocol::song_file::SongFileSaved>> desktop_song_file_save(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::shared_ptr<const songs::State> songs, std::uint32_t version, std::string name);

vorn_platform::tasks::Job<Answer<vorn_desktop_protocol::song_file::SongFileOpened>> desktop_song_file_open(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::shared_ptr<const songs::State> songs, std::uint32_t version,
    vorn_desktop_protocol::song_file::SongFileSource source);

}  // namespace vorn_desktop::song_file
