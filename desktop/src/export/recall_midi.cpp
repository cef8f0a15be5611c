/*
 * Saves a recalled phrase as MIDI at the path a save panel returns, and reads the environment
 * settings that give an automation run its export folder. `recall_midi` settles the path and its
 * extension before it builds any bytes, so a refused name writes nothing. `qa_folder` checks its
 * variables first and sleeps for `qa_sheet_pause` only when it has a folder to return.
 */
#include "desktop/src/export/recall_midi.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>

#include "base/src/invariant.h"
#include "desktop/src/extension.h"
#include "core/src/recall/memory.h"
#include "native-window/src/export/export.h"

namespace vorn_desktop::exports {

namespace {

// A variable set to empty text counts as set. The view points into the process environment, so it
// holds only until that variable changes.
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

}  // namespace

vorn_base::Result<void> recall_midi(vorn_platform::shell::Shell& shell, const vorn_platform::shell::FilePanel& panel,
                                    const vorn_native_window::view::RecalledMidi& midi) {
  auto chosen = shell.save_panel(panel);
  if (!chosen) return std::unexpected(std::move(chosen).error());
  if (!*chosen) return {};
  std::string extension = (*chosen)->extension().string();
  // `extension()` keeps its dot, so ".MID" becomes "MID"; a name without an extension stays empty
  // and is refused below.
  if (!extension.empty()) extension.erase(0, 1);
  if (!ascii_equal_ignoring_case(extension, "mid") && !ascii_equal_ignoring_case(extension, "midi"))
    return std::unexpected(std::string(text::recall_extension));
  VORN_INVARIANT(midi.phrase != nullptr, "the recall host answered a MIDI save without its phrase");
  const auto bytes = vorn_core::recall::Phrase::midi(*midi.phrase, midi.instrument, midi.tempo);
  return vorn_native_window::exports::publish(**chosen, bytes);
}

std::chrono::milliseconds qa_sheet_pause(std::optional<std::string_view> value) {
  constexpr std::chrono::milliseconds fallback(600);
  if (!value) return fallback;
  std::string_view digits = *value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return fallback;
  std::uint64_t ms = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fallback;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiply, as unsigned overflow would wrap silently: 1844674407370955161
    // can still take a 5 but not a 6, which gives the fallback.
    if (ms > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return fallback;
    ms = ms * 10 + d;
  }
  // Far past any real pause; kept inside what the clock's count can hold.
  constexpr std::uint64_t longest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000000);
  // A number that parses but is too long is cut to 9223372036854 ms, not replaced by the fallback.
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(ms, longest)));
}

std::optional<std::filesystem::path> qa_folder(bool qa_bundle) {
  const auto folder = variable("VORN_DESKTOP_QA_EXPORT_DIR");
  if (!folder) return std::nullopt;
  if (!qa_bundle && !variable("VORN_DESKTOP_QA_DIR")) return std::nullopt;
  std::this_thread::sleep_for(qa_sheet_pause(variable("VORN_DESKTOP_QA_EXPORT_SHEET_MS")));
  return std::filesystem::path(*folder);
}

}  // namespace vorn_desktop::exports
