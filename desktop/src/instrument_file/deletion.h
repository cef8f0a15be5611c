// Deleting one of the person's own library instruments: the question the page
// asks first (which tracks of the open song play it), then the delete, which
// has the session move those tracks to the piano and then moves the
// instrument's folder to the Trash. The commands run on the task runtime; the
// session wait and the move each hold a blocking thread. Nothing here keeps
// state between calls, and two deletes of one instrument are not ordered:
// the later one finds the instrument gone.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/result.h"
#include "desktop-protocol/src/song_file/answers.h"
#include "desktop/src/desktop.h"
#include "native-window/src/session/status.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::instrument_file {

// The tracks (from 0, ascending) of the song's counted tracks whose
// instrument is `id`, byte for byte; none without a loop snapshot.
std::vector<std::size_t> tracks_playing(const vorn_native_window::session::Status& status, std::string_view id);
// "Track 2", "Tracks 1, 3 and 6"; empty for none.
std::string track_words(std::span<const std::size_t> tracks);
vorn_desktop_protocol::song_file::InstrumentDeleteQuestion delete_question(std::string_view name,
                                                                           const std::vector<std::size_t>& tracks);
// A refused move after the session moved `tracks`: the text says they stay
// on the piano.
std::string trash_failed(std::string failure, const std::vector<std::uint32_t>& tracks);

// Sends the session nothing and refuses nothing while the song records.
vorn_base::Result<vorn_desktop_protocol::song_file::InstrumentDeleteQuestion> desktop_instrument_delete_question(
    const Desktop& desktop, std::uint32_t version, std::string_view id);

vorn_platform::tasks::Job<vorn_base::Result<vorn_desktop_protocol::song_file::InstrumentDeleted>>
desktop_instrument_delete(vorn_platform::tasks::Runtime& runtime, std::shared_ptr<Desktop> desktop,
                          std::uint32_t version, std::string id);

}  // namespace vorn_desktop::instrument_file
