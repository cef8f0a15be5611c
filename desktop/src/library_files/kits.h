// The person's drum kits as "vornkit" document files. An import has two
// stages: the file's samples go into the data folder's store and its kit
// document is read (on a blocking thread), then the session adopts the kit
// unless an equal one is there already. Samples a failed second stage
// installed stay in the store, where songs may share them. No lock is taken
// here: the store guards its own installs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "base/src/result.h"
#include "desktop-protocol/src/song_file/answers.h"
#include "desktop/src/desktop.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/job.h"
#include "platform/src/tasks/runtime.h"
#include "vorn-file/src/container/io.h"
#include "vorn-file/src/kinds/kit.h"
#include "vorn-file/src/store/store.h"

namespace vorn_desktop::library_files {

// The data folder's user kits, one "user-N.json" each.
std::filesystem::path kits_dir(const std::filesystem::path& data);

// Installs a kit file's samples into `into` and gives its kit document.
vorn_base::Result<vorn_file::kinds::kit::Kit> kit_samples(std::unique_ptr<vorn_file::container::io::Source> source,
                                                         vorn_file::store::Store& into);
// The same from the file at `file` into the store of `data`. Blocking.
vorn_base::Result<vorn_file::kinds::kit::Kit> import_kit_samples(const std::filesystem::path& file,
                                                                const std::filesystem::path& data);

// Both stages; the reply names the kit as the session stored or found it.
vorn_platform::tasks::Job<vorn_base::Result<vorn_desktop_protocol::song_file::LibraryFileImported>> import_kit(
    vorn_platform::tasks::Runtime& runtime, std::filesystem::path file, std::shared_ptr<Desktop> desktop);

// The user kit packed with its samples into `destination`; the bytes
// written. Blocking.
vorn_base::Result<std::uint64_t> export_kit(std::string_view id, const std::filesystem::path& data,
                                            const std::filesystem::path& destination, std::string_view app_version);

vorn_platform::tasks::Job<vorn_base::Result<std::optional<vorn_desktop_protocol::song_file::LibraryFileImported>>>
desktop_kit_file_import(vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell,
                        std::shared_ptr<Desktop> desktop, std::uint32_t version);
vorn_platform::tasks::Job<vorn_base::Result<std::optional<vorn_desktop_protocol::song_file::InstrumentFileSaved>>>
desktop_kit_file_export(vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell,
                        std::shared_ptr<Desktop> desktop, std::uint32_t version, std::string id);

}  // namespace vorn_desktop::library_files
