/*
 * Builds the JSON records that tell an agent what the desktop app reports about an instrument and
 * where a person can find it. live_status() narrows step by step from file to document to entry,
 * and the step that fails picks the note. live_after_write() wraps that record, since what the app
 * reported earlier says nothing about the new files. The listing functions do not touch the status
 * file; they work from the seam's stock and bundled tables, the presets here or a compiled
 * instrument.
 */
#include "mcp/src/library/status.h"

#include <array>
#include <utility>

#include "base/src/bounded_read.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/library/status.h"
#include "mcp/src/library/seam.h"

namespace vorn_mcp::library {
namespace {

using vorn_base::json::Value;
namespace json = vorn_base::json;

namespace status_file = vorn_instrument::library::status;
// Some hundreds of bytes an instrument; a library of thousands stays far below.
constexpr std::uint64_t status_file_limit = 16'777'216;  // bytes
constexpr std::string_view no_status_note =
    "the app has not written its live state here (it has not run with this version, or it uses another library "
    "folder). Do not tell the person it is playing: ask them to look for it in the Sound panel, where one that "
    "cannot play says why";
// Used when bytes were read but do not parse as JSON.
constexpr std::string_view unreadable_note = "the app's live state file could not be read just now; try again in a moment";
constexpr std::string_view foreign_note = "the app's live state is in a format this server does not read";
constexpr std::string_view unread_note =
    "the app has not read this instrument yet (while it runs it reads a new or changed folder within a second or "
    "two); ask again shortly";
constexpr std::string_view known_note =
    "as of when the app last wrote it ('written', ms since 1970); if the app is not running it may be out of date";
constexpr std::string_view pending_meaning =
    "just written: the running app reads a new or changed folder within a second or two; ask again (get_instrument) "
    "for what it made of this version";

// Ties a bundled id to the stock instrument it opens on. The stock id has to be one that
// seam().suite() knows, or the listing has no name to show.
struct Preset {
  std::string_view id;
  std::string_view stock;
  std::initializer_list<std::pair<std::string_view, double>> pad;
};

const std::array<Preset, 9>& presets() {
  // Each pad list only views an array, and those arrays live as long as this static table because
  // it is initialised in place as an aggregate. A std::vector would copy the views and leave them
  // pointing at arrays already gone. The size is fixed too: with a row removed but the 9 kept, an
  // empty row would remain at the end.
  static const std::array<Preset, 9> table = {{
      {"lofi", "vorn-piano", {{"pad_x", 0.15}, {"pad_y", 0.55}, {"k1", 0.5}, {"k2", 0.3}, {"k3", 0.1}}},
      {"piano", "vorn-piano", {}},
      {"rhodes", "vorn-electric-piano", {{"pad_x", 0.3}, {"pad_y", 0.69}}},
      {"wurlitzer", "vorn-electric-piano", {{"pad_x", 0.85}, {"pad_y", 0.2}}},
      {"organ", "vorn-organ", {{"pad_x", 0.3}, {"pad_y", 0.1}, {"k1", 0.2}, {"k2", 0.15}}},
      {"vibraphone", "vorn-bells", {{"pad_x", 0.0}, {"pad_y", 0.35}, {"k1", 0.45}, {"k2", 0.45}, {"k3", 0.3}}},
      {"glass", "vorn-bells", {{"pad_x", 0.36}, {"pad_y", 0.2}, {"k1", 0.6}, {"k2", 0.4}, {"k3", 0.35}}},
      {"ice", "vorn-bells", {{"pad_x", 0.9}, {"pad_y", 0.15}, {"k1", 0.2}, {"k2", 0.7}, {"k3", 0.5}}},
      {"waves", "vorn-waves", {{"pad_x", 0.35}, {"pad_y", 0.0}, {"k1", 0.0}, {"k2", 0.0}, {"k3", 0.25}}},
  }};
  return table;
}

Value not_known(std::string_view note) {
  Value out = Value::object();
  out["known"] = false;
  out["note"] = note;
  return out;
}

// A missing key becomes null, so a known record has the same keys whatever the app left out.
Value member_or_null(const Value& object, std::string_view key) {
  const Value* found = json::find(object, key);
  return found != nullptr ? *found : Value(nullptr);
}

// The strings are compared exactly, and the last line also catches the "unknown" that
// live_status() fills in for an entry without a state.
std::string_view meaning(std::string_view state) {
  if (state == "playing") return "loaded and playing in the app now";
  if (state == "loading") return "the app is reading or installing it";
  if (state == "refused") return "the app cannot play it (see reason)";
  if (state == "parked") {
    return "ready: the app checked it and loads it when a track or the player uses it (only instruments in use are "
           "loaded)";
  }
  if (state == "last-good") return "the app refused its latest files; the previous good version still plays (see reason)";
  return "the app reported a state this server does not know";
}

// The compiled name of a stock instrument, or null.
Value stock_name(std::string_view id) {
  // The name is not stored anywhere here: the definition is compiled on each call to get it. An id
  // outside the suite and a definition that does not compile both give null.
  const auto text = seam().suite(id);
  if (!text) return nullptr;
  auto compiled = seam().compile(*text);
  return compiled ? Value(compiled->metadata.name) : Value(nullptr);
}

}  // namespace

Value live_status(const std::filesystem::path& root, std::string_view id) {
  // The app replaces the file by a rename, so a link, FIFO or device there is
  // not its file; one that is too large is not read either.
  const auto bytes = vorn_base::read_bounded(root / status_file::file_name, status_file_limit);
  if (!bytes) return not_known(no_status_note);
  auto document = json::parse(*bytes);
  if (!document) return not_known(unreadable_note);
  // A document with no format string compares unequal as well, so it gets the same note as one in
  // another format.
  if (json::find_str(*document, "format") != status_file::format) return not_known(foreign_note);
  // A missing array is treated like an empty one: the instrument counts as not read yet.
  const Value* instruments = json::find_array(*document, "instruments");
  const Value* entry = nullptr;
  if (instruments != nullptr) {
    for (const Value& element : *instruments) {
      // The first entry with this id wins; later duplicates are ignored.
      if (json::find_str(element, "id") == id) {
        entry = &element;
        break;
      }
    }
  }
  if (entry == nullptr) return not_known(unread_note);
  const std::string state(json::find_str(*entry, "state").value_or("unknown"));
  Value out = Value::object();
  out["known"] = true;
  out["state"] = state;
  out["meaning"] = meaning(state);
  out["loaded"] = member_or_null(*entry, "loaded");
  out["reason"] = member_or_null(*entry, "reason");
  out["errors"] = member_or_null(*entry, "errors");
  // Taken from the document, not the entry: one write time covers all the instruments in it.
  out["written"] = member_or_null(*document, "written");
  out["note"] = known_note;
  return out;
}

Value live_after_write(const std::filesystem::path& root, std::string_view id) {
  Value before = live_status(root, id);
  const Value* known = json::find(before, "known");
  // A not-known record already explains itself, so it is returned as it is. A known one is nested
  // instead: a state of "playing" becomes known false, state "pending", with the "playing" record
  // under "before".
  if (known == nullptr || json::as_bool(*known) != true) return before;
  Value out = Value::object();
  out["known"] = false;
  out["state"] = "pending";
  out["meaning"] = pending_meaning;
  out["before"] = std::move(before);
  return out;
}

Value app_listing(std::string_view id) {
  // The stock suite is asked first, so an id that is in both tables is listed as shown.
  if (const auto position = seam().suite_position(id)) {
    Value out = Value::object();
    out["shown"] = true;
    out["name"] = stock_name(id);
    out["where"] = "the Sound panel's System folder (the stock instruments), desktop app";
    // Counted from one for people: the seam's position 0 is reported as 1.
    out["position"] = *position + 1;
    return out;
  }
  if (!seam().bundled(id)) return nullptr;
  Value opens_as = nullptr;
  for (const Preset& preset : presets()) {
    // For "rhodes" this gives "vorn-electric-piano" with pad_x 0.3 and pad_y 0.69. For "piano" the
    // pad is an empty object, not null. The loop runs on after a match, so ids must stay unique in
    // the table or the last row would win.
    if (preset.id != id) continue;
    opens_as = Value::object();
    opens_as["id"] = preset.stock;
    opens_as["name"] = stock_name(preset.stock);
    Value pad = Value::object();
    for (const auto& [key, value] : preset.pad) pad[std::string(key)] = value;
    opens_as["pad"] = std::move(pad);
  }
  std::string note;
  if (json::is_null(opens_as)) {
    note = "not in the desktop app's Sound panel; it still plays wherever something names '" + std::string(id) + "'";
  } else {
    // The name is null when the stock definition could not be compiled, and the note then shows
    // "?". The id needs no such fallback, as it is set for every matching preset.
    const std::string name(json::find_str(opens_as, "name").value_or("?"));
    note = "not in the desktop app's Sound panel: anything naming '" + std::string(id) + "' opens on the stock " +
           name + " (" + std::string(*json::find_str(opens_as, "id")) + ") near its sound; tell the person to pick " +
           name;
  }
  Value out = Value::object();
  out["shown"] = false;
  out["name"] = nullptr;
  out["note"] = note;
  // Moved in last, because the note above is built from its name and id.
  out["opens_as"] = std::move(opens_as);
  return out;
}

Value library_listing(const vorn_instrument::compile::CompiledInstrument& instrument) {
  Value out = Value::object();
  out["shown"] = true;
  out["name"] = instrument.metadata.name;
  // Every origin other than Builder is reported as the Custom folder.
  out["where"] = instrument.metadata.origin == vorn_instrument::compile::Origin::Builder
                     ? "the Sound panel's Builder folder, desktop app"
                     : "the Sound panel's Custom folder, desktop app";
  return out;
}

}  // namespace vorn_mcp::library
