// The page's song export: `desktop_export` from its gates (bridge version,
// closing, a session still loading, the song list's admission, one export at
// a time) through the capture of the music, the song built from it, the save
// dialog and its extension rule, to the render and the receipt; and the two
// small commands that stop a running export and dismiss the last end.
//
// Threads: `desktop_export` runs on the task pool; the capture (under the
// song list lock), the dialog and the wait for the render run on blocking
// threads. Cancel and dismiss run on the command dispatch thread and touch
// only the export table's flags and book.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/json.h"
#include "base/src/result.h"
#include "desktop-protocol/src/exports/request.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop {
struct Desktop;
}
namespace vorn_desktop::songs {
class State;
}

namespace vorn_desktop::exports::video {
class Films;
}

namespace vorn_desktop::exports {

namespace text {
inline constexpr std::string_view no_answer = "The session did not answer. Try exporting again.";
inline constexpr std::string_view range = "Choose a range for audio or video of the open song.";
// With the chosen file's name, when the default extension was added to it
// and that name is taken: the user agreed to replace a different file.
inline constexpr std::string_view appended_taken = "{} is already there. Choose it in the dialog to replace it.";
}  // namespace text

// What the save dialog shows for a kind, and which extensions it keeps.
struct KindFile {
  std::string_view extension;  // the default; empty for a folder
  std::string_view filter;
  std::vector<std::string_view> accepted;
  std::string_view title;
};
const KindFile& kind_file(vorn_desktop_protocol::exports::ExportKind kind);

// The song name's file stem, a dot and the kind's default extension.
std::string file_name(std::string_view name, vorn_desktop_protocol::exports::ExportKind kind);

// The chosen path with the kind's extension: kept when it is one the kind
// accepts (in any ASCII case), else appended; an appended name that is taken
// is refused.
vorn_base::Result<std::filesystem::path> destination(std::filesystem::path chosen,
                                                     vorn_desktop_protocol::exports::ExportKind kind);

// The receipt as the page reads it, null for a closed dialog, or the sentence.
vorn_platform::tasks::Job<vorn_base::Result<vorn_base::json::Value>> desktop_export(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::shared_ptr<const songs::State> songs, std::shared_ptr<const video::Films> films, std::string window,
    std::uint32_t version,
    vorn_desktop_protocol::exports::ExportRequest request);

vorn_base::Result<bool> desktop_export_cancel(const songs::State& songs, std::uint32_t version);
vorn_base::Result<bool> desktop_export_dismiss(const songs::State& songs, std::uint32_t version, std::uint32_t id);

}  // namespace vorn_desktop::exports
