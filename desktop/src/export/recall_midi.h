// A recalled phrase saved as a Standard MIDI File where the user chooses, and
// the automation run's export folder that stands in for every export dialog.
//
// Both run on a blocking thread of the runtime (the dialog waits for the
// user; the folder's pause sleeps) and keep nothing between calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/src/result.h"
#include "native-window/src/view/recall.h"
#include "platform/src/shell/shell.h"

namespace vorn_desktop::exports {

namespace text {
inline constexpr std::string_view recall_extension = "Choose a filename ending in .mid or .midi.";
}  // namespace text

// Asks for the file in `panel` and writes the phrase there whole; a cancel
// writes nothing and is no failure.
vorn_base::Result<void> recall_midi(vorn_platform::shell::Shell& shell, const vorn_platform::shell::FilePanel& panel,
                                    const vorn_native_window::view::RecalledMidi& midi);

// The pause `VORN_DESKTOP_QA_EXPORT_SHEET_MS` asks for: an unsigned decimal,
// a leading "+" allowed; anything else (or nothing) is 600 ms.
std::chrono::milliseconds qa_sheet_pause(std::optional<std::string_view> value);

// The automation's export folder after its pause, or none when automation
// exports are off (no `VORN_DESKTOP_QA_EXPORT_DIR`, or outside the automation
// build without `VORN_DESKTOP_QA_DIR`). Sleeps on the calling thread.
std::optional<std::filesystem::path> qa_folder(bool qa_bundle);

}  // namespace vorn_desktop::exports
