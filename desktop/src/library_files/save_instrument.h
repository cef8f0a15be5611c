// A track's sound kept as a new instrument of the person's own: the session,
// which owns the live sound, turns it into instrument content; the desktop
// then writes that as a new folder in the library. The command runs on the
// task runtime; the wait for the session and the write each hold a blocking
// thread, so neither the main thread nor the control thread waits on the
// other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/src/result.h"
#include "desktop-protocol/src/song_file/answers.h"
#include "desktop/src/desktop.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::library_files {

// Sends nothing while the session starts or loads; always a new instrument
// (`existing` false).
vorn_platform::tasks::Job<vorn_base::Result<vorn_desktop_protocol::song_file::LibraryFileImported>>
desktop_track_save_instrument(vorn_platform::tasks::Runtime& runtime, std::shared_ptr<Desktop> desktop,
                              std::uint32_t version, std::uint32_t track, std::string name);

}  // namespace vorn_desktop::library_files
