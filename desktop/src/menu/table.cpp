/*
 * Holds the menu rows in one constant array and builds menu items and page scripts for its
 * callers. plain_item and check_item start from an id: they find its row, treat an unknown id as a
 * broken invariant, and copy the row's texts into strings the shell can own. The two lookups are
 * open to callers and answer null when nothing matches. page_call stands apart: it wraps the
 * action it is given without consulting the table, so the caller brings the action from a row.
 */
#include "desktop/src/menu/table.h"

#include "base/src/invariant.h"
#include "base/src/json.h"

namespace vorn_desktop::menu {

namespace {

// The row stores the views as given, so the arguments must outlive the table, as string literals
// do. An omitted accelerator or edit stays nullopt, which means the item has none.
constexpr Row plain(std::string_view id, std::string_view action, std::string_view label,
                    std::optional<std::string_view> accelerator = std::nullopt,
                    std::optional<std::string_view> edit = std::nullopt) {
  return Row{id, action, label, accelerator, edit, Kind::plain};
}
constexpr Row check(std::string_view id, std::string_view action, std::string_view label) {
  return Row{id, action, label, std::nullopt, std::nullopt, Kind::check};
}

// The number of rows must agree with row_count. One row too many does not compile, but one too few
// does: the array then ends in a blank row whose id and action are empty.
constexpr std::array<Row, row_count> table{
    plain("vorn-settings", "settings", "Settings\u2026", "CmdOrCtrl+,"),
    plain("vorn-new-song", "new-song", "New song"),
    plain("vorn-open-song-file", "open-song-file", "Open song file\u2026", "CmdOrCtrl+O"),
    plain("vorn-save-song-file", "save-song-file", "Save song as file\u2026", "Shift+CmdOrCtrl+S"),
    plain("vorn-import-midi-file", "import-midi-file", "Import MIDI file\u2026"),
    plain("vorn-import-instrument-file", "import-instrument-file", "Import instrument file\u2026"),
    plain("vorn-import-kit-file", "import-kit-file", "Import kit\u2026"),
    plain("vorn-import-chain-file", "import-chain-file", "Import chain\u2026"),
    plain("vorn-export-audio", "export-audio", "Export audio\u2026", "Shift+CmdOrCtrl+E"),
    plain("vorn-export-midi", "export-midi", "Export MIDI\u2026", "Alt+Shift+CmdOrCtrl+E"),
    plain("vorn-export-stems", "export-stems", "Export universal folder\u2026"),
    plain("vorn-export-dawproject", "export-dawproject", "Export DAWproject\u2026"),
    plain("vorn-export-video", "export-video", "Export video\u2026"),
    plain("vorn-undo", "undo", "Undo", "CmdOrCtrl+Z", "undo"),
    plain("vorn-redo", "redo", "Redo", "Shift+CmdOrCtrl+Z", "redo"),
    plain("vorn-duplicate", "duplicate", "Duplicate", "CmdOrCtrl+D"),
    plain("vorn-split", "split", "Split", "CmdOrCtrl+E"),
    plain("vorn-delete", "delete", "Delete"),
    plain("vorn-select-all", "select-all", "Select All", "CmdOrCtrl+A", "selectAll"),
    plain("vorn-play-stop", "play-stop", "Play / Stop"),
    plain("vorn-record", "record", "Record", "CmdOrCtrl+R"),
    plain("vorn-to-start", "to-start", "To start"),
    check("vorn-click", "click", "Click"),
    check("vorn-loop", "loop", "Loop"),
    check("vorn-count-in-off", "count-in-off", "Off"),
    check("vorn-count-in-1", "count-in-1", "1 bar"),
    check("vorn-count-in-2", "count-in-2", "2 bars"),
    plain("vorn-home", "home", "Home", "Shift+CmdOrCtrl+H"),
    plain("vorn-view-play", "view-play", "Play"),
    plain("vorn-view-sound", "view-sound", "Sound"),
    plain("vorn-view-visual", "view-visual", "Visual"),
    plain("vorn-view-mixer", "view-mixer", "Mixer"),
    plain("vorn-view-drums", "view-drums", "Drums", "CmdOrCtrl+B"),
    plain("vorn-view-library", "view-library", "Library"),
    plain("vorn-view-tracks", "view-tracks", "Tracks"),
    plain("vorn-view-keys", "view-keys", "Keys"),
    plain("vorn-help", "help", "VORN help"),
    plain("vorn-shortcuts", "shortcuts", "Keyboard shortcuts"),
};

// Turns the null that row_by_id gives for an unknown id into an invariant failure, so the item
// builders can use the row without a test of their own.
const Row& required(std::string_view id) {
  const Row* row = row_by_id(id);
  VORN_INVARIANT(row != nullptr, "a menu item of VORN's");
  return *row;
}

// Keeps "no accelerator" as nullopt instead of turning it into an empty string.
std::optional<std::string> owned(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  return std::string(*text);
}

}  // namespace

const std::array<Row, row_count>& rows() noexcept { return table; }

// Searches in table order and returns the first match, so ids must stay unique. The pointer refers
// to the constant table and stays valid for the life of the process.
const Row* row_by_id(std::string_view id) noexcept {
  for (const Row& r : table) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

const Row* row_by_action(std::string_view action) noexcept {
  for (const Row& r : table) {
    if (r.action == action) return &r;
  }
  return nullptr;
}

// The row's kind is not compared here, so the caller must pick the builder that suits the row.
vorn_platform::shell::MenuItem plain_item(std::string_view id) {
  const Row& r = required(id);
  return vorn_platform::shell::MenuItem{
      .id = std::string(r.id), .text = std::string(r.label), .accelerator = owned(r.accelerator), .enabled = true};
}

vorn_platform::shell::CheckItem check_item(std::string_view id) {
  const Row& r = required(id);
  return vorn_platform::shell::CheckItem{.id = std::string(r.id),
                                         .text = std::string(r.label),
                                         .accelerator = owned(r.accelerator),
                                         .enabled = false,
                                         .checked = false};
}

std::string page_call(std::string_view action) {
  std::string out = "window.VornDesktop&&window.VornDesktop.menu&&window.VornDesktop.menu(";
  // The action goes in as a quoted JSON string, so "new-song" ends the script with
  // menu("new-song"); and the && chain stops early where the bridge is absent.
  vorn_base::json::append_quoted(out, action);
  out += ");";
  return out;
}

}  // namespace vorn_desktop::menu
