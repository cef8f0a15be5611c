/*
 * Describes two tools to the client as JSON schemas and forwards their calls through the drum
 * tools' call function. Small builders make the value schemas, timeline_action and
 * automation_action wrap them into one schema per kind of edit, and edit_schema joins these as
 * alternatives of a single action. Both handlers end in request, which sends the arguments on
 * unchanged and turns the reply into a sentence plus the full JSON. No song state is kept here:
 * the session, song_id and revision that an edit needs come from an earlier read.
 */
#include "mcp/src/tools/arrangement.h"

#include <cstdint>
#include <string>
#include <initializer_list>
#include <optional>

#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/drums.h"

namespace vorn_mcp::tools::arrangement {
namespace {

namespace json = vorn_base::json;

constexpr std::int64_t max_list = 65536;

// Serves for positions and lengths alike, so a duration has the same range of 0 to 4096 as a beat.
Value beat() {
  Value v = Value::object();
  v["type"] = "number";
  v["minimum"] = 0;
  v["maximum"] = 4096.0;
  return v;
}

// No upper bound, because the number of notes, regions and takes depends on the open song.
Value index() {
  Value v = Value::object();
  v["type"] = "integer";
  v["minimum"] = 0;
  return v;
}

// The qualified name is needed: inside this namespace a plain list_of finds this one-argument
// function and hides the shared one.
Value list_of(Value items) { return tools::list_of(std::move(items), max_list); }

// A new note must give all four fields. An edited note must give only its id, so that a caller can
// send just the fields to change, such as id and velocity.
Value note(bool to_edit) {
  Value p = Value::object();
  p["beat"] = beat();
  p["duration"] = beat();
  p["midi"] = integer(0, 127);
  Value velocity = Value::object();
  velocity["type"] = "number";
  velocity["minimum"] = 0;
  velocity["maximum"] = 1;
  p["velocity"] = std::move(velocity);
  if (to_edit) {
    p["id"] = index();
    return object(std::move(p), {"id"});
  }
  return object(std::move(p), {"beat", "duration", "midi", "velocity"});
}

// An enum of one value pins the field to that word, which is how the alternatives in a oneOf are
// told apart.
Value kind_of(std::string_view kind) { return Value{{"enum", Value::array({std::string(kind)})}}; }

Value required_list(std::initializer_list<std::string_view> names) {
  Value out = Value::array();
  for (std::string_view name : names) out.push_back(std::string(name));
  return out;
}

// Own properties then `kind`; own required names then "kind".
Value timeline_action(std::string_view kind, Value properties, std::initializer_list<std::string_view> required) {
  properties["kind"] = kind_of(kind);
  // The object is built with no required names and the list is written afterwards, because "kind"
  // has to be appended to names that arrive as a parameter. For place the result is track, at,
  // notes, kind.
  Value schema = object(std::move(properties), {});
  Value names = required_list(required);
  names.push_back("kind");
  schema["required"] = std::move(names);
  return schema;
}

// Own properties then `kind` and `strip`; "kind", "strip", then own required
// names; the action's text last.
Value automation_action(std::string_view kind, std::string_view description, Value properties,
                        std::initializer_list<std::string_view> required) {
  properties["kind"] = kind_of(kind);
  Value strip = Value::object();
  strip["type"] = "string";
  Value names = Value::array();
  // Gives track0 to track5, the same six tracks that track() allows as 0 to 5; the two limits must
  // change together.
  for (int track = 0; track < 6; ++track) names.push_back("track" + std::to_string(track));
  names.push_back("drums");
  names.push_back("master");
  strip["enum"] = std::move(names);
  properties["strip"] = std::move(strip);
  Value schema = object(std::move(properties), {});
  // For volume this yields kind, strip, points; for clear_volume, which passes no names of its
  // own, just kind and strip.
  Value wanted = required_list({"kind", "strip"});
  for (std::string_view name : required) wanted.push_back(std::string(name));
  schema["required"] = std::move(wanted);
  schema["description"] = std::string(description);
  return schema;
}

Value span() {
  Value p = Value::object();
  p["start"] = beat();
  p["end"] = beat();
  return p;
}

Value get_schema() {
  Value properties = Value::object();
  properties["track"] = track();
  Value offset = index();
  offset["description"] = "Skip this many notes and regions after filtering (default 0).";
  properties["offset"] = std::move(offset);
  Value limit = integer(1, 512);
  limit["description"] = "Maximum of each to return (default 128).";
  properties["limit"] = std::move(limit);
  // Nothing is required, so a call with an empty object is valid.
  return object(std::move(properties), {});
}

// Compact JSON of a member, "null" when absent.
std::string member_text(const Value& result, std::string_view key) {
  const Value* v = json::find(result, key);
  // The member is dumped as JSON, so a number appears as it stands, while a string would keep its
  // quotes.
  return v == nullptr ? "null" : json::dump(*v);
}

// A missing list counts as 0, so the sentence can be built from a partial reply.
std::size_t count_of(const Value& result, std::string_view key) {
  const Value* v = json::find_array(result, key);
  return v == nullptr ? 0 : v->size();
}

Result get_song_arrangement(const Ctx&, const Value& arguments) { return request("get_song_arrangement", arguments); }
Result edit_song_arrangement(const Ctx&, const Value& arguments) {
  return request("edit_song_arrangement", arguments);
}

}  // namespace

Value track() {
  Value v = integer(0, 5);
  v["description"] = "Zero-based track index from get_song_arrangement.";
  return v;
}

Value automation_actions() {
  Value points = Value::object();
  points["type"] = "array";
  points["minItems"] = 1;
  points["maxItems"] = 512;
  // Minimum and maximum of 2 make each point exactly one pair.
  Value pair = Value::object();
  pair["type"] = "array";
  pair["minItems"] = 2;
  pair["maxItems"] = 2;
  pair["items"] = beat();
  points["items"] = std::move(pair);
  Value volume = Value::object();
  volume["points"] = std::move(points);

  Value duck = span();
  Value depth = Value::object();
  depth["type"] = "number";
  depth["minimum"] = -96;
  // The upper limit is exclusive, so a duck has to lower the level: -0.5 is accepted and 0 is not.
  depth["exclusiveMaximum"] = 0;
  depth["description"] = "Negative dB relative to the existing curve, default -12.";
  duck["depth_db"] = std::move(depth);
  Value ramp = Value::object();
  ramp["type"] = "number";
  ramp["exclusiveMinimum"] = 0;
  // The limit of half the interval depends on start and end, so it is given in words; the schema
  // itself only demands a value above 0.
  ramp["description"] = "Each edge in beats, default one eighth of the interval, at most half.";
  duck["ramp_beats"] = std::move(ramp);

  Value out = Value::array();
  out.push_back(automation_action("volume",
                                  "Replace one whole lane with strictly increasing [absolute beat, gain] pairs. Gain "
                                  "is linear from 0 (silence) to 1 (mixer level).",
                                  std::move(volume), {"points"}));
  out.push_back(automation_action("fade_in", "Replace this span with a ramp from silence to the existing level at end.",
                                  span(), {"start", "end"}));
  out.push_back(automation_action("fade_out",
                                  "Replace this span with a ramp from the existing level at start to silence.", span(),
                                  {"start", "end"}));
  // Only start and end are required; depth_db and ramp_beats may be left out, and their
  // descriptions name the defaults.
  out.push_back(automation_action("duck", "Lower the existing curve and return to it during this span.",
                                  std::move(duck), {"start", "end"}));
  out.push_back(
      automation_action("clear_volume", "Remove the entire volume curve on this strip.", Value::object(), {}));
  return out;
}

// Every alternative pins a different kind, so an action can match at most one of them, as oneOf
// demands. A new action therefore needs a kind of its own.
Value edit_schema() {
  Value actions = Value::array();
  {
    Value p = Value::object();
    p["track"] = track();
    p["at"] = beat();
    p["notes"] = list_of(note(false));
    p["initializeLength"] = beat();
    actions.push_back(timeline_action("place", std::move(p), {"track", "at", "notes"}));
  }
  actions.push_back(timeline_action("edit", Value{{"edits", list_of(note(true))}}, {"edits"}));
  actions.push_back(timeline_action("delete", Value{{"ids", list_of(index())}}, {"ids"}));
  actions.push_back(timeline_action("length", Value{{"length", beat()}}, {"length"}));
  actions.push_back(timeline_action("cycle", span(), {"start", "end"}));
  {
    Value p = Value::object();
    p["group"] = index();
    p["take"] = index();
    actions.push_back(timeline_action("chooseTake", std::move(p), {"group", "take"}));
  }
  {
    Value p = Value::object();
    p["layer"] = index();
    p["delta"] = Value{{"type", "number"}};  // a region moves either way
    // Optional: it is left out of the required names below, so a region can be moved in time by
    // delta alone.
    p["track"] = track();
    actions.push_back(timeline_action("regionMove", std::move(p), {"layer", "delta"}));
  }
  actions.push_back(timeline_action("regionDuplicate", Value{{"layer", index()}}, {"layer"}));
  {
    Value p = Value::object();
    p["layer"] = index();
    p["at"] = beat();
    actions.push_back(timeline_action("regionSplit", std::move(p), {"layer", "at"}));
  }
  {
    Value p = Value::object();
    p["layer"] = index();
    p["times"] = integer(0, 256);
    actions.push_back(timeline_action("regionLoop", std::move(p), {"layer", "times"}));
  }
  {
    Value p = Value::object();
    p["layer"] = index();
    p["start"] = beat();
    p["end"] = beat();
    actions.push_back(timeline_action("regionTrim", std::move(p), {"layer", "start", "end"}));
  }
  // The temporary list lives until the loop ends, so its elements can be moved out rather than
  // copied. The volume actions follow the timeline ones and share their kind field.
  for (Value& action : automation_actions()) actions.push_back(std::move(action));

  Value action = Value::object();
  action["type"] = "object";
  action["description"] =
      "Beats count from zero. For place, note beats are relative to at. For edit, return the note id and fields to "
      "change. Region layer and take ids come from the current arrangement.";
  action["oneOf"] = std::move(actions);
  // The action joins the guard fields that the drum tools also use. All four names are required,
  // so an edit always states which song and revision it was made for.
  Value properties = drums::guard_properties();
  properties["action"] = std::move(action);
  return object(std::move(properties), {"session", "song_id", "revision", "action"});
}

// A failed call returns its error unchanged. Otherwise the wording depends on the tool name and
// then on the reply: a reply with a strip is taken as a volume edit, any other as a timeline edit.
Result request(std::string_view tool, const Value& arguments) {
  auto result = drums::call(tool, arguments);
  if (!result) return std::unexpected(std::move(result).error());
  const Value& r = *result;
  std::string text;
  if (tool == "get_song_arrangement") {
    text = "Open song at " + member_text(r, "bpm") + " BPM, " + std::to_string(count_of(r, "tracks")) + " tracks and " +
           member_text(r, "note_count") + " MIDI notes in this selection.";
  } else if (auto strip = json::find_str(r, "strip")) {
    // A reply without "changed" reads as unchanged. With strip track2, changed true, revision 7
    // and three points the text is "Updated volume on track2 at revision 7 (3 points)."
    const bool changed = json::find_bool(r, "changed") == std::optional<bool>(true);
    text = std::string(changed ? "Updated" : "Unchanged") + " volume on " + std::string(*strip) + " at revision " +
           member_text(r, "revision") + " (" + std::to_string(count_of(r, "points")) + " points).";
  } else {
    text = "VORN applied the timeline edit at revision " + member_text(r, "revision") + ".";
  }
  // The reply is moved out last, since r refers to it and the text above had to be read from it
  // first.
  return Output{std::move(text), std::nullopt, std::move(*result)};
}

// The schema builders are handed over as functions, not as finished values. The name
// get_song_arrangement must stay equal to the string that request compares, or a read would be
// worded as an edit.
std::vector<Tool> tools() {
  return {
      Tool{"get_song_arrangement", "Read the open song's arrangement",
           "Read the running song's tempo, tracks, regions, MIDI notes and automation. The automation map lists all "
           "volume lanes as [absolute beat, linear gain] pairs from silence (0) to fader level (1). Track and layer "
           "indices start at zero. Notes and regions are paged separately using the same offset and limit. Use the "
           "returned session, song_id and revision with edit_song_arrangement.",
           get_schema, get_song_arrangement, true, false, true, false},
      Tool{"edit_song_arrangement", "Edit the open song's arrangement",
           "Apply one native timeline edit to the song and revision you inspected. Place or edit MIDI notes, choose a "
           "take, or move, duplicate, split, loop or trim a region. Automate a track, drums or master with volume "
           "keyframes, fade_in, fade_out, duck or clear_volume. The saved edit appears in Tracks and uses ordinary "
           "Undo. Read back after editing.",
           edit_schema, edit_song_arrangement, false, true, false, false},
  };
}

}  // namespace vorn_mcp::tools::arrangement
