// The song copy's request schema. Integer bounds are written as JSON
// integers and the others as decimals, as agents and validators read them.
#include <optional>
#include <string_view>

#include "mcp/src/tools/arrangement.h"
#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/drums.h"
#include "mcp/src/tools/sequence/copy.h"

namespace vorn_mcp::tools::sequence {

namespace {

constexpr std::string_view description =
    "Build a complete MIDI arrangement from source layers and new phrases. Read get_song_arrangement first. Place "
    "parts at one-based bars, assign a drum pattern per bar, and write a new .vornsong without changing the session. "
    "Only listed MIDI parts are included. Optional automation applies editable volume keyframes, fades and ducking in "
    "order on the new timeline. Unmentioned curves are inherited at their original beats.";

// Takes and returns the value, so a builder's result can be wrapped where it is assigned.
Value described(Value v, std::string_view text) {
  v["description"] = std::string(text);
  return v;
}

// The minimum of 1 refuses an empty string. JSON Schema counts characters for both bounds, not
// bytes.
Value string_of(std::int64_t longest) {
  Value v = Value::object();
  v["type"] = "string";
  v["minLength"] = 1;
  v["maxLength"] = longest;
  return v;
}

// An array schema: its keys in the order given, `description` where `text`
// is not empty, before `items`.
Value array(std::optional<std::int64_t> fewest, std::int64_t most, std::string_view text, Value items) {
  Value v = Value::object();
  v["type"] = "array";
  // Without a lower bound the key is left out, so an empty array passes; `patterns`, `chain`,
  // `levels_db` and `track_names` use that.
  if (fewest) v["minItems"] = *fewest;
  v["maxItems"] = most;
  if (!text.empty()) v["description"] = std::string(text);
  v["items"] = std::move(items);
  return v;
}

// The top beat equals 1024 bars of four beats, 1024 * 4 = 4096. The lower bounds on duration and
// velocity sit above zero, so a note without length or loudness is refused. Each bound applies to
// its own field alone.
Value note_schema() {
  Value p = Value::object();
  p["beat"] = number_range(0, 4096);
  p["midi"] = integer(0, 127);
  p["duration"] = number_range(0.02, 4096.0);
  p["velocity"] = number_range(0.001, 1.0);
  return object(std::move(p), {"beat", "midi", "duration", "velocity"});
}

// `track` and `source_layer` count from zero, `start_bar` from one: a part on the first track at
// the first bar has track 0 and start_bar 1. Neither `source_layer` nor `notes` is required, so
// this schema does not enforce the choice between them; only the text states it.
Value part_schema() {
  Value p = Value::object();
  p["track"] = integer(0, 5);
  p["start_bar"] = integer(1, 1024);
  p["bars"] = integer(1, 1024);
  p["source_layer"] =
      described(integer(0, 65535), "Copy the stored MIDI notes of this zero-based layer, or supply notes instead.");
  p["source_beat"] = described(number_range(0, 4096), "Absolute first beat to copy. Defaults to the source span start.");
  p["velocity_scale"] = number_range(0.01, 2.0);
  // The text is passed empty and the description set afterwards, which puts it after `items`
  // instead of before.
  Value notes = array(1, 65536, "", note_schema());
  notes["description"] = "Notes relative to this part, in beats.";
  p["notes"] = std::move(notes);
  return object(std::move(p), {"track", "start_bar", "bars"});
}

Value pattern_schema() {
  Value p = Value::object();
  p["slot"] = integer(0, 127);
  p["name"] = string_of(24);
  p["length"] = integer(1, 64);
  p["swing"] = number_range(50, 75);
  Value lane = Value::object();
  lane["type"] = "object";
  // Both bounds are 12, so exactly twelve lanes pass. A lane is only required to be an object
  // here; its steps are not described.
  p["lanes"] = array(12, 12, "", std::move(lane));
  return object(std::move(p), {"slot", "length", "swing", "lanes"});
}

}  // namespace

// Starts from the shared guard properties. `session`, `song_id` and `revision` are required below
// but not added here, so they have to come from guard_properties; export_copy forwards them to the
// app.
Value schema() {
  Value p = drums::guard_properties();
  p["parts"] = array(1, 1024, "", part_schema());
  p["bars"] = integer(1, 1024);
  Value action = Value::object();
  action["type"] = "object";
  // An action has to match exactly one of the listed forms; matching two would fail as surely as
  // matching none.
  action["oneOf"] = arrangement::automation_actions();
  p["automation"] = array(1, 512,
                          "Ordered volume edits on the copy. Use absolute beats from zero, four per bar. A lane holds up "
                          "to 512 points. Use clear_volume first to discard a source curve.",
                          std::move(action));
  p["name"] = string_of(96);
  p["output_directory"] = file_path("Existing absolute folder for the new .vornsong.");
  // The limit of 128 equals the number of slots from 0 to 127, one new pattern for each at most.
  p["patterns"] = array(std::nullopt, 128,
                        "New, unused slots only. Use the get_song_drums pattern format with 12 lanes and steps sorted "
                        "by at. Supports swing, nudge, ratchet, flam and parameter locks.",
                        pattern_schema());
  Value slot = Value::object();
  // The bounds below apply to numbers only, so null still passes. For example [0, 0, null, 3]
  // covers four bars: slot 0 over two bars, a silent bar, then slot 3.
  slot["type"] = Value::array({"integer", "null"});
  slot["minimum"] = 0;
  slot["maximum"] = 127;
  p["chain"] = array(std::nullopt, 1024,
                     "One zero-based slot per bar. Use null for silence. Consecutive identical slots continue a "
                     "multi-bar pattern.",
                     std::move(slot));
  // Values go by position, the first for track 0. Fewer than six are accepted.
  p["levels_db"] = array(std::nullopt, 6, "Optional absolute levels in track order.", number_range(-60, 6));
  p["drums_db"] = number_range(-60, 6);
  Value flag = Value::object();
  flag["type"] = "boolean";
  p["clear_solos"] = std::move(flag);
  p["track_names"] = array(std::nullopt, 6, "", string_of(24));
  return object(std::move(p), {"session", "song_id", "revision", "parts", "bars", "name", "output_directory"});
}

// `schema` and `export_copy` are handed over as functions, so neither runs while the row is made.
Tool row() {
  return Tool{"sequence_song_copy", "Arrange a new editable song copy", description, schema, export_copy,
              false, false, false, false};
}

}  // namespace vorn_mcp::tools::sequence
