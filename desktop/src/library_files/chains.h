// The person's saved effect chains as the page handles them: deleted to the
// Trash, renamed, imported from and exported to "vornchain" files. A chain of
// the person's own is one "{id}.json" in the library's chains folder; the
// shipped chains are never files there. Every command that changes the
// folder ends by having the session read it again, so the rack views show
// the change.
//
// Threads: the commands run on the task runtime; file work and the session
// wait each hold a blocking thread. No lock is taken: the folder is shared
// with the tool server, and each change is one safe file operation (a move,
// an atomic replace, a create-only write).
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

using vorn_desktop_protocol::song_file::LibraryFileImported;

// The library root's "chains", resolved anew at each call; nothing created.
std::filesystem::path chains_dir(const std::filesystem::path& data);

// Moves the chain's file to the Trash (or the automation folder); its name.
vorn_base::Result<std::string> delete_chain(std::string_view id, const std::filesystem::path& data,
                                            const std::optional<std::filesystem::path>& qa_trash);

// Has the session read the chains folder again and waits at most 5 s;
// whatever it answers, or its silence, is dropped.
vorn_platform::tasks::Job<void> reread_chains(vorn_platform::tasks::Runtime& runtime, std::shared_ptr<Desktop> desktop);

// A chosen chain file stored as a chain of the person's own (an equal one
// already there is `existing`). Blocking.
vorn_base::Result<LibraryFileImported> import_chain(const std::filesystem::path& file,
                                                    const std::filesystem::path& data);
// The chain rendered anew into `destination`; the bytes written. Blocking.
vorn_base::Result<std::uint64_t> export_chain(std::string_view id, const std::filesystem::path& data,
                                              const std::filesystem::path& destination);

vorn_platform::tasks::Job<vorn_base::Result<std::optional<LibraryFileImported>>> desktop_chain_file_import(
    vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell, std::shared_ptr<Desktop> desktop,
    std::uint32_t version);
vorn_platform::tasks::Job<vorn_base::Result<std::optional<vorn_desktop_protocol::song_file::InstrumentFileSaved>>>
desktop_chain_file_export(vorn_platform::tasks::Runtime& runtime, vorn_platform::shell::Shell& shell,
                          std::shared_ptr<Desktop> desktop, std::uint32_t version, std::string id);

vorn_platform::tasks::Job<vorn_base::Result<LibraryFileImported>> desktop_chain_delete(
    vorn_platform::tasks::Runtime& runtime, std::shared_ptr<Desktop> desktop, std::uint32_t version, std::string id);
vorn_platform::tasks::Job<vorn_base::Result<LibraryFileImported>> desktop_chain_rename(
    vorn_platform::tasks::Runtime& runtime, std::shared_ptr<Desktop> desktop, std::uint32_t version, std::string id,
    std::string name);

}  // namespace vorn_desktop::library_files
