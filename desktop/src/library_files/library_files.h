// The file panels of the library file commands (kits, chains, characters)
// with their automation bypasses, and the small file helpers those commands
// share: a bounded read of a small document, the rewording of the replacing
// write's failure for the kind written, and the export reply.
//
// Threads: `ask_open` and `ask_save` are awaited in command jobs and show the
// panel on a blocking thread of the runtime; `read_small` blocks on the file
// and runs on one too. Nothing here keeps state between calls.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/src/result.h"
#include "desktop-protocol/src/song_file/answers.h"
#include "platform/src/shell/shell.h"
#include "platform/src/tasks/runtime.h"

namespace vorn_desktop::library_files {

namespace text {
inline constexpr std::string_view not_opened = "This file couldn't be opened: ";
inline constexpr std::string_view not_read = "This file couldn't be read: ";
}  // namespace text

// 4 MiB and one byte: a longer file reads as too long, and no more of it.
inline constexpr std::uint64_t small_file_bytes = 4194305;

struct OpenAsk {
  std::string title;
  std::string filter_name;
  std::string extension;  // without the dot
  // "KIT": `VORN_DESKTOP_QA_IMPORT_KIT`; none for a command that has its
  // own bypass.
  std::optional<std::string> automation_key;
};

struct SaveAsk {
  std::string title;
  std::string proposed_name;
  std::string filter_name;
  std::string extension;
};

using Chosen = vorn_base::Result<std::optional<std::filesystem::path>>;

// The panel for one file of the kind (attached to "main" when it exists);
// nothing when cancelled. The automation bypass answers without a panel.
vorn_platform::tasks::Job<Chosen> ask_open(vorn_platform::tasks::Runtime& runtime,
                                           vorn_platform::shell::Shell& shell, OpenAsk ask);
// The save panel, or the automation export folder; the answer carries the
// kind's extension (Drums → Drums.vornkit, Drums.VORNKIT kept).
vorn_platform::tasks::Job<Chosen> ask_save(vorn_platform::tasks::Runtime& runtime,
                                           vorn_platform::shell::Shell& shell, SaveAsk ask);

// `VORN_DESKTOP_QA_IMPORT_<key>` in an automation run (the automation
// bundle, or `VORN_DESKTOP_QA_DIR` set to anything); else nothing.
std::optional<std::filesystem::path> qa_import(std::string_view key);
// The same rule for any automation variable.
std::optional<std::filesystem::path> qa_path(const char* variable);

// Up to `cap` bytes from the start of the file, opened so that a FIFO or a
// device answers at once instead of waiting for a writer. Failures:
// "This file couldn't be opened: " / "couldn't be read: " + why + ".".
vorn_base::Result<std::string> read_up_to(const std::filesystem::path& file, std::uint64_t cap);
// A small document whole, or its first 4,194,305 bytes; the caller judges
// the length.
vorn_base::Result<std::string> read_small(const std::filesystem::path& file);

// The replacing write's failure worded for another kind ("kit", "chain").
std::string written_as(std::string_view failure, std::string_view kind);

vorn_desktop_protocol::song_file::InstrumentFileSaved saved(const std::filesystem::path& file, std::uint64_t bytes);

// The last name of the file's folder, "" when there is none.
std::string folder_name(const std::filesystem::path& file);

// The parent a panel is attached to: "main" when that window exists.
std::optional<std::string> main_parent(vorn_platform::shell::Shell& shell);

}  // namespace vorn_desktop::library_files
