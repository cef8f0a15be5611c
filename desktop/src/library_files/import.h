// Library files brought in from outside the library pages: the files handed
// to the application (opened from the file manager, dropped on a window)
// that wait in the song list's library-file queue, and an instrument file the
// person picks. Each import goes to its kind's import: kits to the session's
// adoption, chains to the chains folder and a re-read, anything else as an
// instrument file. A queue entry taken is consumed whether its import works
// or not. The commands run on the task runtime and await each blocking step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/src/result.h"
#include "desktop-protocol/src/song_file/answers.h"
#include "desktop-protocol/src/song_file/source.h"
#include "desktop/src/desktop.h"
#include "desktop/src/songs/songs.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::library_files {

vorn_platform::tasks::Job<vorn_base::Result<vorn_desktop_protocol::song_file::LibraryFileImported>> import_any(
    vorn_platform::tasks::Runtime& runtime, std::filesystem::path file, std::shared_ptr<Desktop> desktop);

// Only the waiting files; null when none waits.
vorn_platform::tasks::Job<vorn_base::Result<std::optional<vorn_desktop_protocol::song_file::LibraryFileImported>>>
desktop_library_file_import(vorn_platform::tasks::Runtime& runtime, std::shared_ptr<Desktop> desktop,
                            std::shared_ptr<songs::State> songs, std::uint32_t version,
                            vorn_desktop_protocol::song_file::SongFileSource source);

// A picked instrument file, or the next waiting library file; null when the
// panel is cancelled or nothing waits.
vorn_platform::tasks::Job<vorn_base::Result<std::optional<vorn_desktop_protocol::song_file::InstrumentFileImported>>>
desktop_instrument_file_import(vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell,
                               std::shared_ptr<Desktop> desktop, std::shared_ptr<songs::State> songs,
                               std::uint32_t version, vorn_desktop_protocol::song_file::SongFileSource source);

}  // namespace vorn_desktop::library_files
