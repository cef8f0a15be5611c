// Moving a library item (an instrument folder, a chain file, a skill folder)
// to the Trash, or, in an automation run, into the folder that stands in for
// it. Blocking file work for a blocking thread of the task runtime.
#pragma once

#include <filesystem>
#include <optional>

#include "base/src/result.h"

namespace vorn_desktop::instrument_file {

// The failure is the page's text (the callers put their own in its place).
vorn_base::Result<void> trash(const std::filesystem::path& item, const std::optional<std::filesystem::path>& qa_folder);

// VORN_DESKTOP_QA_TRASH, only in an automation run (the QA bundle, or
// VORN_DESKTOP_QA_DIR set too); none otherwise.
std::optional<std::filesystem::path> qa_trash();

}  // namespace vorn_desktop::instrument_file
