// The stems branch of the export: the folder picker (or the automation's
// export folder), a never-used folder name in the chosen parent, and the
// stems writer on a thread of its own ("vorn-export-stems", at the utility
// class). No failure here changes an existing file or folder: the name search
// skips anything that is there, and the writer refuses one that appeared
// meanwhile.
//
// Threads: the picker and the wait run on blocking threads of the runtime;
// the thread owns the song; progress goes through the export's book.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "desktop-protocol/src/exports/progress.h"
#include "desktop/src/export/progress.h"
#include "native-window/src/export/render.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::exports::stems {

namespace text {
inline constexpr std::string_view no_parts = "This song has no parts to make stems of: record a part first.";
inline constexpr std::string_view gone = "That folder is not there any more. Choose another.";
inline constexpr std::string_view too_many = "That folder holds too many stems of this song. Choose another.";
inline constexpr std::string_view picker_title = "Choose where to save the universal folder";
}  // namespace text

inline constexpr int candidates = 999;

// The first of "{base}", "{base} 2" … "{base} 999" in `parent` that nothing
// (file, folder or link) holds; none when all are taken or unreadable.
std::optional<std::filesystem::path> free_folder(const std::filesystem::path& parent, std::string_view base);

// The stems thread's work: a new folder in `parent` for the song's stems.
vorn_base::Result<vorn_desktop_protocol::exports::ExportReceipt> write(
    const std::filesystem::path& parent, std::string_view name, vorn_native_window::exports::render::Song song,
    bool float_samples, const progress::Flag& stop,
    const progress::Progress& progress);

struct Job {
  vorn_native_window::exports::render::Song song;  // set up at the export's rate
  std::string name;
  bool float_samples = false;
  // The automation run's export folder, when it gives one.
  std::optional<std::filesystem::path> parent;
  // The window the picker sits on.
  std::optional<std::string> window;
  // The data folder, where the folder of the export's temporaries is recorded.
  std::filesystem::path data;
};

// The branch, from the picker to the receipt, null for a closed picker, or
// the sentence.
vorn_platform::tasks::Job<progress::Ending> export_stems(vorn_platform::tasks::Runtime& runtime,
                                                          vorn_platform::shell::Shell& shell, Job job,
                                                          const progress::Exporting& guard,
                                                          const progress::Exports& exports);

}  // namespace vorn_desktop::exports::stems
