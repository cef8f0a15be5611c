// The person's own characters (attitude and environment presets) as
// "vorncharacter" files: imported into the library's characters folder, and
// exported as a byte-for-byte copy of the stored file. The session is not
// told: the library watcher sees the folder change. The commands run on the
// task runtime; the panel and the file work each hold a blocking thread. No
// lock is taken: an import only creates files, an export only reads one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "desktop-protocol/src/song_file/answers.h"
#include "desktop/src/desktop.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::library_files {

// Blocking.
vorn_base::Result<vorn_desktop_protocol::song_file::LibraryFileImported> import_character(
    const std::filesystem::path& file, const std::filesystem::path& data);
vorn_base::Result<std::uint64_t> export_character(std::string_view id, const std::filesystem::path& data,
                                                  const std::filesystem::path& destination);

vorn_platform::tasks::Job<vorn_base::Result<std::optional<vorn_desktop_protocol::song_file::LibraryFileImported>>>
desktop_character_file_import(vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell,
                              std::shared_ptr<Desktop> desktop, std::uint32_t version);
// The id is looked at only after the panel.
vorn_platform::tasks::Job<vorn_base::Result<std::optional<vorn_desktop_protocol::song_file::InstrumentFileSaved>>>
desktop_character_file_export(vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell,
                              std::shared_ptr<Desktop> desktop, std::uint32_t version, std::string id);

}  // namespace vorn_desktop::library_files
