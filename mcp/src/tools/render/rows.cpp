/*
 * Describes the render tools to the outside: each row joins a name, a title, a description, a
 * schema function and the handler that answers the call. The schemas are built in layers.
 * phrase_schema gives what a render and a comparison share, render_only adds what only a render
 * takes, and render_schema chooses between the two forms. tone_schema starts from the render form
 * and edits it, while analyze_schema stands apart. Limits set here cover single values; rules that
 * tie arguments together are left to the handlers.
 */
#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/render/render.h"

namespace vorn_mcp::tools::render {

namespace {

// Without a description the key is left out, not written as an empty string.
Value typed(std::string_view type, std::string_view description = {}) {
  Value v = Value::object();
  v["type"] = std::string(type);
  if (!description.empty()) v["description"] = std::string(description);
  return v;
}

// Both bounds are inclusive, and a null one leaves its keyword out. With 0 and a null the value
// may be 0 or more with no upper limit; the 0 still counts as a bound because it is not null.
Value ranged(std::string_view type, Value minimum, Value maximum, std::string_view description = {}) {
  Value v = Value::object();
  v["type"] = std::string(type);
  if (!vorn_base::json::is_null(minimum)) v["minimum"] = std::move(minimum);
  if (!vorn_base::json::is_null(maximum)) v["maximum"] = std::move(maximum);
  if (!description.empty()) v["description"] = std::string(description);
  return v;
}

// Sets no `type`, since the list of allowed strings already settles it.
Value choice(std::initializer_list<std::string_view> words, std::string_view description) {
  Value v = Value::object();
  Value list = Value::array();
  for (std::string_view w : words) list.push_back(std::string(w));
  v["enum"] = std::move(list);
  v["description"] = std::string(description);
  return v;
}

// Only the key is required, so {key: 60} is a whole note, while a name outside these four is
// refused. The numbers are not limited to integers, so a key such as 60.5 is admitted.
Value note_item() {
  Value props = Value::object();
  props["key"] = ranged("number", 0, 127);
  props["velocity"] = ranged("number", 0, 1);
  props["start"] = ranged("number", 0, Value());
  props["duration"] = ranged("number", 0, Value());
  Value item = Value::object();
  item["type"] = "object";
  item["additionalProperties"] = false;
  item["required"] = Value::array({"key"});
  item["properties"] = std::move(props);
  return item;
}

// The descriptions are string literals, which last for the whole run, so a view of them can't go
// stale. They promise behaviour that lives in the handlers, so the two have to change together:
// "by default" for the master strip, for instance, rests on how live_render reads an absent
// `master`.
constexpr std::string_view render_description =
    "Render notes through an instrument, offline and silently, through the app's own engine path (built-in "
    "voices on their buses, custom definitions as live plans, the attitude and environment chains, the song room "
    "when the instrument has no environment). Set the axes, macros and parameters in controls; try characters on "
    "without writing them. With track, it renders what that track of the open song plays: the Sound panel's "
    "fields and pad, the room, the track's effects rack and strip and (by default) the master strip, master rack, "
    "make-up and limiter. Every result lists in not_included what the live path adds that this render left out. "
    "Writes a 32-bit float WAV to the scratch folder and returns its path and a measurement summary: integrated "
    "loudness, true peak, the fields, and per note the fundamental, onset, decay (T60) and strongest partials. "
    "detail minimal returns only the WAV path, loudness and true peak (use it when compare_tone measures; "
    "compare_tone can also render for you). save_phrase keeps the phrase under a name so later calls pass phrase: "
    "\"<name>\". This is how to check a sound without hearing it. The same call writes the same file.";

constexpr std::string_view compare_description =
    "Render an instrument playing a phrase at the reference recording's rate and measure both the same way. The "
    "phrase must play what the recording plays, at its times (for a finished record with no transcription use "
    "compare_tone). Returns the differences (render minus reference), bounded: loudness, the tone in ten octave "
    "bands (dB, level taken out), centroid, movement and the handful of worst notes (pitch, onset, decay, "
    "partials). detail full gives every note and the centroid every 50 ms.";

// The promise to render the same way as render_phrase holds because compare_tone calls that very
// function, with the caller's render arguments passed on.
constexpr std::string_view tone_description =
    "Compare the tone of a finished record with a render (or any two recordings), no notes or transcription "
    "needed. Give render (a WAV), or an instrument or inline definition plus a phrase (a saved phrase name, "
    "inline, or notes) and it renders that first, the same as render_phrase (with track, as that track plays it), "
    "so one call is one tuning round. Measures both the same way over their sounding parts and returns render "
    "minus reference: the long-term spectrum in ten octave bands (dB, each against its own whole, so level is "
    "separate), the centroid, brightness right after the attacks against the sustain, how fast held notes fall "
    "(dB/s), slow movement of the level (tremolo-like) and of the tone (phaser- or filter-like), stereo width and "
    "correlation, the noise floor (only where a real silence was found), and the feel in the person's words: "
    "distorted (stray partials on held notes and chords, the intermodulation of drive), bell-like (upper "
    "partials against the fundamental), plucked or soft (attack time, the first 200 ms), how much the level beats "
    "and how held in it is; plus the few biggest differences in plain words. Bounded (a few thousand "
    "characters). Use reference_range to pick a stretch of a long record.";

// "Nothing is written" goes with the read_only flag this tool gets in tools(); a change to one
// needs the other.
constexpr std::string_view analyze_description =
    "The capture analysis of a recording (WAV, AIFF, FLAC; m4a, mp3 and others through ffmpeg when installed). "
    "Its tone words come with a yardstick: the built-ins rendered on the same notes, the nearest one, the "
    "record's level against it at 250 Hz-4 kHz and both tilts, and whether a dark tilt is the instrument's nature "
    "(do not low-pass to match it) or a treatment. The analysis is in the three fields: instrument (what it is: "
    "kind, notes with pitch, velocity, timbre, clean samples), attitude (how it is treated: words, clean-worn and "
    "gentle-pushed axes, tone and tilt, dynamics and compression, saturation, wow and flutter, noise floor with "
    "hiss, hum and crackle, stereo) and environment (where it lives: words, close-far and small-vast axes, "
    "distance, RT60 per octave band, predelay, direct-to-reverb ratio). Every reading has a confidence and a "
    "could_not_measure list; guidance says how to record better. Nothing is written.";

// Starts from the properties that name a source and adds those of the phrase. render_phrase,
// compare_to_reference and compare_tone all build on this, so a property added here shows up in
// all three. For compare_tone it also has to go into render_arguments in compare_tone.cpp, or the
// schema admits it and the render never sees it.
Value phrase_schema() {
  Value properties = source_properties();
  Value phrase = Value::object();
  // Two types on one property: a string is the name of a saved phrase, an object is the phrase
  // itself.
  phrase["type"] = Value::array({"object", "string"});
  phrase["description"] =
      "The test phrase: the name of one saved with save_phrase, or inline, the lab's phrase: {notes: [{key, "
      "velocity 0-1, start s, duration s}] (1-512), pedal?: [{down, up}], controls?: {...}, beat?: {bpm, start}, "
      "automation?: [{at, macros?, attitude?, environment?, parameters?}], rate? (48000), tail? (3 s after the "
      "last release)}.";
  properties["phrase"] = std::move(phrase);

  Value save = Value::object();
  save["type"] = "string";
  save["minLength"] = 1;
  save["maxLength"] = 64;
  save["description"] =
      "Save the phrase this call plays (phrase or notes, before the call's controls, rate and tail) under this "
      "name in the library's phrases/ folder, so later calls pass phrase: \"<name>\" instead of the notes. "
      "Replaces a phrase of that name.";
  properties["save_phrase"] = std::move(save);

  Value notes = Value::object();
  notes["type"] = "array";
  // The same 1 to 512 notes that the phrase description states for the inline form.
  notes["minItems"] = 1;
  notes["maxItems"] = 512;
  notes["items"] = note_item();
  notes["description"] =
      "Shorthand for phrase.notes: velocity defaults to 0.8, start to 0 and duration to 1 s (one C4 when neither "
      "notes nor phrase is given).";
  properties["notes"] = std::move(notes);

  properties["controls"] = controls_schema();
  properties["rate"] = ranged("integer", 8000, 192000);
  // A tail of 0 is allowed and ends the render at the last release.
  properties["tail"] = ranged("number", 0, 30, "Seconds rendered after the last release (default 3).");
  // render_phrase compares these words literally and takes "summary" when none is given, so a word
  // renamed here has to be renamed there. The comparison form replaces this property with its own.
  properties["detail"] = choice(
      {"minimal", "summary", "full"},
      "minimal: only the WAV path, loudness and true peak (a few hundred characters; use it when compare_tone "
      "does the measuring); summary (default): loudness, the fields and, for the first 12 notes, each note's "
      "pitch, onset, decay and strongest partials; full: the lab's whole report (every note, RMS and centroid "
      "every 50 ms, eight partials per note, every chain parameter's value).");
  return properties;
}

// Takes the property set by value and hands it back enlarged, so the comparison form, which skips
// this step, never offers these.
Value render_only(Value properties) {
  properties["return_audio"] = typed(
      "boolean",
      "Also return the render as MCP audio content when it is small (2 MiB of WAV at most). The WAV's path is "
      "always returned.");
  // Counted from 1, as live_render expects. The upper bound is fixed here, while the open song may
  // have fewer tracks; live_render then answers with the number it does have.
  properties["track"] = ranged(
      "integer", 1, 6,
      "Render what this track of the person's open song plays (get_song_sound): its instrument (or the "
      "instrument/definition you give, played as the track would play it), its attitude and environment from the "
      "Sound panel at their axes and knobs, its pad and knobs, the song's room or environment, its Tone, its "
      "effects rack and its mixer strip; with master (default true) also the master strip, the master rack, the "
      "output make-up and the true-peak limiter. Read from the app's files, never written. The call's own "
      "controls still win.");
  // Sending this without `track` passes the schema and is refused by live_render, which needs the
  // number first.
  properties["track_state"] = typed(
      "object",
      "With track: change the track's state for this render only, in get_song_sound's form (instrument, "
      "attitude, environment, controls, strip; null removes a field, and rack: null renders without the track's "
      "rack). Try 'what if the track had no Worn cassette' without touching the song.");
  // Leaving this out and sending true give the same render. Sending it at all, even as false,
  // takes the live path and so calls for a track.
  properties["master"] = typed(
      "boolean",
      "With track: include the master strip, the master rack, the output make-up (+1 dB) and the true-peak "
      "limiter (default true).");
  return properties;
}

// A row's schema function takes no arguments, so these two wrappers fix the flag for
// render_schema.
Value render_phrase_schema() { return render_schema(false); }
Value compare_schema() { return render_schema(true); }

// Begins as the render form, because compare_tone can make the render itself, and then adds the
// recordings and their ranges.
Value tone_schema() {
  Value schema = render_schema(false);
  Value& properties = schema["properties"];
  // Neither of these would have an effect: compare_tone doesn't pass return_audio on and sets the
  // detail of its inner render itself.
  properties.erase("return_audio");
  properties.erase("detail");
  properties["reference"] =
      file_path("The record (WAV, AIFF, FLAC; m4a, mp3 and others through ffmpeg when installed).");
  properties["render"] = file_path(
      "The render to hold against it (render_phrase's WAV), or another recording. Leave it out to render "
      "instrument or definition on the phrase here.");
  properties["reference_range"] = range_schema("reference");
  properties["render_range"] = range_schema("render");
  // Only the reference is required here. That the other side is either `render` or something to
  // play, and not both, is checked in compare_tone, which can then say which one is wanted.
  schema["required"] = Value::array({"reference"});
  return schema;
}

Value analyze_schema() {
  Value properties = Value::object();
  properties["path"] = file_path("The recording.");
  // The default differs from the render tools: here it is the full report, there the summary.
  properties["detail"] =
      choice({"summary", "full"},
             "full (default): the whole report; summary: the words, descriptions, axes, kinds and guidance.");
  properties["min_hz"] = ranged("number", 20, 2000, "Lowest fundamental searched (default 40).");
  properties["max_hz"] = ranged("number", 100, 8000, "Highest fundamental searched (default 2000).");
  return object(std::move(properties), {"path"});
}

// Writing a saved phrase into the library is a write, so none of the tools
// that take save_phrase may claim to be read-only.
Tool row(std::string_view name, std::string_view title, std::string_view description, SchemaFn schema,
         Handler handler, bool read_only) {
  Tool t;
  t.name = name;
  t.title = title;
  t.description = description;
  t.schema = schema;
  t.handler = handler;
  t.read_only = read_only;
  // These flags are the same for all the tools, and only read_only comes from the caller.
  // Repeating a call does no further harm: the same render call writes the same file, and saving a
  // phrase again replaces the one of that name.
  t.destructive = false;
  t.idempotent = true;
  t.progress = true;
  return t;
}

}  // namespace

Value render_schema(bool compare) {
  Value properties = phrase_schema();
  if (compare) {
    // Replaces the detail that phrase_schema set, which drops "minimal": a comparison has no such
    // form.
    properties["detail"] = choice(
        {"summary", "full"},
        "summary (default, a few thousand characters): loudness, the tone in ten octave bands, the centroid, "
        "movement and the handful of worst notes; full: every note's pitch, onset, decay and partials, the "
        "centroid every 50 ms and both whole reports (large).");
    properties["reference"] = file_path(
        "The recording to compare with (WAV, AIFF, FLAC; other formats through ffmpeg when installed). The phrase "
        "should play what it plays, at its times. For a finished record, compare_tone needs no notes.");
    return object(std::move(properties), {"reference"});
  }
  // Nothing is required, so an empty call passes the schema, and what is missing is left to the
  // handler.
  return object(render_only(std::move(properties)), {});
}

// The name goes only into the description. Neither end is required, so {from: 30} alone is
// admitted. A schema can't hold one value against the other, so check_range is what refuses a `to`
// that does not come after `from`.
Value range_schema(std::string_view name) {
  Value v = Value::object();
  v["type"] = "object";
  v["additionalProperties"] = false;
  v["description"] = "Only this stretch of the " + std::string(name) + " (seconds).";
  Value props = Value::object();
  props["from"] = ranged("number", 0, Value());
  props["to"] = ranged("number", 0, Value());
  v["properties"] = std::move(props);
  return v;
}

// Each name goes with its own schema and handler, so a call checked against one schema reaches the
// function that reads those arguments. Only analyze_audio is marked read-only, as the other three
// take save_phrase.
std::vector<Tool> tools() {
  return {
      row("render_phrase", "Render a phrase", render_description, render_phrase_schema, render_phrase, false),
      row("compare_to_reference", "Compare to a reference", compare_description, compare_schema, compare, false),
      row("compare_tone", "Compare tone", tone_description, tone_schema, compare_tone, false),
      row("analyze_audio", "Analyze a recording", analyze_description, analyze_schema, analyze_audio, true),
  };
}

}  // namespace vorn_mcp::tools::render
