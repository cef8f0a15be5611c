// The two capture rows and their argument schemas; keys keep the order an
// agent reads them in.
#include <string_view>

#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/capture/capture.h"

namespace vorn_mcp::tools::capture {

namespace {

// The defaults named in this text, room auto and no noise, are set in job(); the two have to be
// changed together.
constexpr std::string_view instrument_text =
    "Fit a recording into a playable library instrument, in closed loops through render_phrase and the capture "
    "analysis (10-25 s; progress is reported). Clean single notes become a sampled definition with file zones (root, "
    "tuning, key and velocity ranges, levels, release); the recording's treatment becomes the attitude (tone edges, "
    "compression, saturation, tape wow and flutter; its hiss, hum and crackle only with include_noise) and its room "
    "the environment. room: auto (default) bakes a reverberant or unmeasured room into the samples and plays a dry "
    "take into the song's room; baked keeps the room in the samples; dry suppresses the late reverb and lets the "
    "fitted environment carry it. Writes instruments/<id>/ (definition.json last; samples, attitude.json, "
    "environment.json, capture.json, summary.txt). Returns the fit report: per quantity the target, fitted value, "
    "re-measured value, error and status, plus could_not (what it could not reproduce, and why). A strum, chords or a "
    "mix give no clean notes: use capture_character.";

// The rule that an impulse environment needs apply_to is enforced in capture_character and cannot
// be seen in the argument schema, so this text is where an agent learns it before calling.
constexpr std::string_view character_text =
    "Fit only the attitude (how it is treated) and the environment (where it lives) of any recording, a strum or a "
    "whole mix included; no clean notes needed (10-25 s; progress is reported). On a finished record the attitude "
    "also gets the record's treatment: the record is held against an instrument on the same notes (apply_to's, else "
    "the nearest built-in) with the fitted character on, measured as compare_tone measures, and an EQ "
    "(attitude.match), a slow compressor (attitude.hold, when the record's level is more held in) and a width block "
    "(attitude.image) close the difference, in two rounds; it never cuts the top to match a darker record. No hiss, "
    "hum or crackle is added unless include_noise is true. Saves them as library characters <id>-attitude and "
    "<id>-environment, and with apply_to puts them into that instrument's fields (a built-in needs save_as). Returns "
    "both documents, treatment (what was fitted, before and after by band, and what was deliberately left out), "
    "left_out (the noise not added) and the fit report with could_not. An impulse environment names room-ir.wav, so "
    "it needs apply_to (the file goes into that instrument's folder).";

// No default keyword is written. The default stands in the description, and the code that reads
// the argument applies it through value_or.
Value boolean(std::string_view description) {
  Value v = Value::object();
  v["type"] = "boolean";
  v["description"] = std::string(description);
  return v;
}

// Gives {"enum": ["auto", "bake", "dry"]} for those three values. There is no type or description;
// callers add a description to the returned value where they want one.
Value choice(std::initializer_list<std::string_view> values) {
  Value list = Value::array();
  for (std::string_view value : values) list.push_back(std::string(value));
  Value v = Value::object();
  v["enum"] = std::move(list);
  return v;
}

// `type` is written as given, so it must be a JSON Schema type name; one helper serves both
// "integer" and "number".
Value bounded(std::string_view type, std::int64_t minimum, std::int64_t maximum) {
  Value v = Value::object();
  v["type"] = std::string(type);
  v["minimum"] = minimum;
  v["maximum"] = maximum;
  return v;
}

// Fixes the minimum at 1, so an empty string does not validate. The call is qualified because this
// function hides the outer one of the same name.
Value text(std::int64_t longest, std::string_view description) { return tools::text(1, longest, description); }

}  // namespace

// Adds to the caller's object instead of returning one. Both schemas call it after their own
// arguments, so the shared ones come last in the order an agent reads.
void common(Value& properties) {
  properties["recording"] =
      file_path("The recording (WAV, AIFF, FLAC; m4a, mp3 and others through ffmpeg when installed).");
  properties["name"] = text(40, "A display name (default: from the id).");
  // These strings are a contract with the code: capture_character compares against "impulse"
  // literally, and job() passes the value on to the worker.
  Value reverb = choice({"fdn", "impulse"});
  reverb["description"] =
      "The environment's reverb: fdn (default; an algorithmic room with mapped axes, cheaper) or impulse (convolution "
      "with the analysis's estimated impulse response, room-ir.wav).";
  properties["reverb"] = std::move(reverb);
  properties["include_noise"] =
      boolean("Fit the recording's hiss, hum and crackle too (default false: no noise is ever added unless the person "
              "asks for it; the result says what was left out).");
  // 0 is a valid choice and is kept by job(), not replaced by the default of 3.
  Value rounds = bounded("integer", 0, 6);
  rounds["description"] = "Closed-loop correction rounds per stage (default 3).";
  properties["rounds"] = std::move(rounds);
  // Neither bound states a default, because job() sends one only when the caller gave it.
  properties["min_hz"] = bounded("number", 20, 2000);
  properties["max_hz"] = bounded("number", 100, 8000);
}

// The id is limited here by length alone, 1 to 64; which ids are allowed is decided by
// check_instrument_id in the handler. object() closes the set, so an argument that is not added
// here or in common() is refused by validation.
Value instrument_schema() {
  Value properties = Value::object();
  properties["id"] = instrument_id("The new library instrument's id.");
  properties["room"] = choice({"auto", "bake", "dry"});
  properties["overwrite"] = boolean("Replace a library instrument with this id (default false).");
  common(properties);
  return object(std::move(properties), {"recording", "id"});
}

// The base id may be up to 64 characters by this schema, while capture_character holds it to 52 to
// leave room for the suffixes.
Value character_schema() {
  Value properties = Value::object();
  properties["id"] = instrument_id("The base id: the characters become <id>-attitude and <id>-environment.");
  properties["save"] = boolean("Save the characters in the library (default true).");
  properties["apply_to"] = instrument_id("Apply them to this built-in or library instrument.");
  // Two entries are enough for both fields. Nothing here demands that they differ, and the handler
  // applies a repeated one once.
  Value fields = Value::object();
  fields["type"] = "array";
  fields["minItems"] = 1;
  fields["maxItems"] = 2;
  fields["items"] = choice({"attitude", "environment"});
  fields["description"] = "Which fields to apply (default both).";
  properties["fields"] = std::move(fields);
  // Has an effect only beside apply_to; the handler ignores it otherwise.
  properties["save_as"] =
      instrument_id("With apply_to: write the result as this new library instrument (required for a built-in).");
  // One flag for two kinds of write: the handler hands it both to the saving of the characters and
  // to the instrument step.
  properties["overwrite"] = boolean("Replace existing library characters, or the save_as instrument (default false).");
  common(properties);
  return object(std::move(properties), {"recording", "id"});
}

// The schema and handler are stored as functions, not called here.
std::vector<Tool> tools() {
  Tool instrument;
  instrument.name = "capture_instrument";
  instrument.title = "Capture an instrument";
  instrument.description = instrument_text;
  instrument.schema = instrument_schema;
  instrument.handler = capture_instrument;
  // Set because a call with `overwrite` can replace what the library already holds.
  instrument.destructive = true;
  instrument.progress = true;
  // Starts as a copy, so the destructive and progress flags carry over. A field that should differ
  // between the tools has to be set again below, or the second one keeps the first one's value.
  Tool character = instrument;
  character.name = "capture_character";
  character.title = "Capture a character";
  character.description = character_text;
  character.schema = character_schema;
  character.handler = capture_character;
  return {instrument, character};
}

}  // namespace vorn_mcp::tools::capture
