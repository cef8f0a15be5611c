/*
 * Renders a phrase through an instrument and answers with the WAV's path, its measurements and a
 * list of what the render leaves out. A plain call reads its source straight from the arguments. A
 * call with track, track_state or master goes through live_render, which also returns rewritten
 * arguments, a post chain and a summary of the track. Both then share one path: the phrase is
 * parsed, run_render does the job, and the reply is built from its report. That reply comes in
 * three sizes, and the smallest returns early.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "instrument/src/chain/apply_character.h"
#include "instrument/src/chain/character.h"
#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/render/render.h"
#include "mcp/src/tools/song/song.h"
#include "mcp/src/usage.h"

namespace vorn_mcp::tools::render {

namespace {

namespace json = vorn_base::json;

constexpr double mebibyte = 1048576.0;

// For display only: 1572864 bytes over mebibyte with one digit gives "1.5". A result too long for
// the buffer is cut, not written past its end.
std::string fixed(double value, int digits) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
  return buffer;
}

// A number as the report wrote it (an integer stays one), or null.
Value number_or_null(const Value* object, std::string_view key) {
  // A null object, a missing key and a value that is not a number all give null, so callers need
  // not check first whether the report had an analysis.
  const Value* found = object != nullptr ? json::find(*object, key) : nullptr;
  return found != nullptr && json::as_f64(*found) ? *found : Value();
}

// A track of the open song as the render's source: the source, the
// arguments with the track's controls under the call's, the post chain and
// what the render holds of the live sound and leaves out.
struct LiveRender {
  Source source;
  Value arguments;
  Value post;
  // Holds `track`, `included` and `not_included`; render_phrase reads all three back by these
  // names.
  Value summary;
};

// Builds the render in layers: the song's track, then track_state over it, then an instrument the
// call gives in its place, then the call's controls, and last the characters to try on. Each layer
// works on the result of the one before, so their order decides which value wins.
std::expected<LiveRender, ToolError> live_render(const Ctx& ctx, const Value& arguments) {
  const Value* number = json::find(arguments, "track");
  // Any of the three track keys leads here, so a call with only `master`, even set to false, is
  // refused for want of a number.
  const auto track_number = number != nullptr ? json::as_u64(*number) : std::nullopt;
  if (!track_number) {
    return std::unexpected(ToolError::arg("track", "track_state and master go with track (the track number)"));
  }
  const Value* state = json::find(arguments, "track_state");
  const auto folder = usage::support_dir();
  if (!folder) return std::unexpected(ToolError::make("no home folder: the app's support folder is unknown"));
  auto files = song::read_files(*folder);
  if (!files) return std::unexpected(std::move(files.error()));
  // Without an open song, track_state alone can still describe the track, so only a call lacking
  // both stops here.
  if (!files->loop && state == nullptr) {
    return std::unexpected(ToolError::arg("track", "no song is open (" + folder->string() +
                                                       " has no current-loop.json); give track_state to describe "
                                                       "the track"));
  }
  const song::Session session = song::session(*files);
  std::vector<song::Track> tracks = song::tracks(*files, session);
  std::optional<song::Track> track;
  // Track numbers start at 1 and the list at 0: track 3 is tracks[2]. A number past the end leaves
  // `track` empty, which is not yet an error because track_state may fill it.
  if (*track_number >= 1 && *track_number <= tracks.size()) track = std::move(tracks[*track_number - 1]);
  if (state != nullptr) {
    // The schema admits tracks 1 to 6; a 0 from a caller inside the server is the first.
    const std::size_t index = *track_number == 0 ? 0 : static_cast<std::size_t>(*track_number - 1);
    // Gets the song's track, possibly empty, together with the stated changes; its result takes
    // the track's place.
    auto stated = song::track_from_state(track, *state, index);
    if (!stated) return std::unexpected(std::move(stated.error()));
    track = std::move(*stated);
  } else if (!track) {
    return std::unexpected(ToolError::arg("track", "the song has " + std::to_string(tracks.size()) + " tracks"));
  }
  // Left empty when the call names no instrument or definition, so that the track's own one plays.
  std::optional<Source> replacing;
  if (json::find(arguments, "instrument") || json::find(arguments, "definition")) {
    // The characters are tried on below, over the track's fields; read here
    // too they would go in twice (an appended one doubled).
    Value instrument_only = arguments;
    json::swap_remove(instrument_only, "characters");
    auto read = tools::source(ctx, instrument_only);
    if (!read) return std::unexpected(std::move(read.error()));
    replacing = std::move(*read);
  }
  // An absent `master` compares unequal to false, so the master stage is on unless the call turns
  // it off.
  const bool master = json::find_bool(arguments, "master") != false;
  auto record = song::live(ctx, *track, session, replacing, master);
  if (!record) return std::unexpected(std::move(record.error()));

  // The call's controls go over the track's, merged one level deep. If the track has attitude {a:
  // 0.2, b: 0.5} and the call gives attitude {a: 0.9}, the result is {a: 0.9, b: 0.5}. Anything
  // that is not an object on both sides is replaced whole.
  Value controls = record->controls;
  if (const Value* given = json::find_object(arguments, "controls")) {
    for (const auto& [key, value] : given->items()) {
      const Value* existing = json::find(controls, key);
      if (existing != nullptr && json::is_object(*existing) && json::is_object(value)) {
        Value merged = *existing;
        for (const auto& [inner, v] : value.items()) json::set(merged, inner, v);
        json::set(controls, key, std::move(merged));
      } else {
        json::set(controls, key, value);
      }
    }
  }
  LiveRender out;
  out.arguments = arguments;
  // The phrase is parsed from these arguments and not from the caller's, which is how the track's
  // controls reach the render.
  json::set(out.arguments, "controls", std::move(controls));
  out.source.id = record->id;
  out.source.definition = record->definition;
  out.source.builtin = record->builtin;
  out.source.folder = record->folder;
  // Characters go on in list order, each over the definition the last one left, so swapping two
  // can change the result. A failure in any of them ends the call, and its message names the
  // entry, as in "characters[1].character".
  if (const Value* characters = json::find_array(arguments, "characters")) {
    for (std::size_t i = 0; i < characters->size(); ++i) {
      const std::string place = "characters[" + std::to_string(i) + "].character";
      const Value* character = json::find((*characters)[i], "character");
      auto text = character_text(ctx, character != nullptr ? *character : Value(), place);
      if (!text) return std::unexpected(std::move(text.error()));
      // Only the exact word "append" appends; a missing mode or another word does not.
      const bool append = json::find_str((*characters)[i], "mode") == "append";
      auto applied = vorn_instrument::chain::apply_character(out.source.definition, text->first, append);
      if (!applied) return std::unexpected(ToolError::definition(place, applied.error()));
      out.source.definition = std::move(*applied);
      // The definition has been changed, so the source may no longer pass for the untouched
      // built-in.
      out.source.builtin.reset();
      // Compiled here only to learn the id and the field for the answer's list of tried
      // characters.
      auto compiled = vorn_instrument::chain::compile_character(text->first);
      if (!compiled) return std::unexpected(ToolError::definition(place, compiled.error()));
      Value entry = Value::object();
      entry["character"] = compiled->id;
      entry["field"] = compiled->field == vorn_dsp::chain::Field::Environment ? "environment" : "attitude";
      entry["origin"] = text->second;
      out.source.characters.push_back(std::move(entry));
    }
  }
  out.post = std::move(record->post);
  out.summary = Value::object();
  out.summary["track"] = std::move(record->song);
  Value included = Value::array();
  for (std::string& text : record->applied) included.push_back(std::move(text));
  out.summary["included"] = std::move(included);
  Value left_out = Value::array();
  for (std::string& text : record->differences) left_out.push_back(std::move(text));
  out.summary["not_included"] = std::move(left_out);
  return out;
}

// A kit sounds only the keys that have a pad: a phrase that strikes none of
// them (the default one plays key 60) renders silence, and the answer says
// where the pads are.
std::string pad_remark(const Source& source, const vorn_instrument_lab::phrase::Phrase& phrase) {
  // Without pad keys there is nothing to remark on. Otherwise one note that lands on a pad is
  // enough to keep quiet.
  if (source.pad_keys.empty()) return {};
  for (const auto& note : phrase.notes) {
    // Keys may be fractional and pads are whole numbers, so the nearest key is compared: 36.4
    // counts as 36, 36.5 as 37.
    const long key = std::lround(note.key);
    if (std::find(source.pad_keys.begin(), source.pad_keys.end(), key) != source.pad_keys.end()) return {};
  }
  std::string keys;
  // Joins the keys as a sentence would: 36, 38 and 42 become "36, 38 and 42", and a single key
  // stands alone.
  for (std::size_t i = 0; i < source.pad_keys.size(); ++i)
    keys += (i == 0 ? "" : i + 1 == source.pad_keys.size() ? " and " : ", ") + std::to_string(source.pad_keys[i]);
  return " No note of the phrase has a pad on " + source.id + ", so nothing sounded; its pads are on keys " + keys +
         ".";
}

}  // namespace

// Used for plain renders only. The first three entries are always there; the two below depend on
// the source and on the phrase's controls.
std::vector<std::string> not_included(const Source& source, const Value& phrase) {
  std::vector<std::string> out = {
      "a track's own sound: the Sound panel's attitude and environment, pad and knobs (pass track to include a "
      "track's)",
      "the track's mixer strip (level, pan, EQ) and its effects rack (pass track to include them)",
      "the master strip, the master rack, the output make-up (+1 dB) and the true-peak limiter",
  };
  const Value* controls = json::find_object(phrase, "controls");
  const auto reverb = controls != nullptr ? json::find_f64(*controls, "reverb") : std::nullopt;
  // A reverb of 0 counts the same as none given. The line is dropped once the instrument has an
  // environment or the send is above or below 0.
  if (!source.has_environment && !(reverb && *reverb != 0)) {
    out.push_back(
        "the song's room (this instrument has no environment; its send is 0 here, set controls.reverb)");
  }
  // Here being present is what counts: a brightness of any value drops the line.
  if (controls == nullptr || !json::find(*controls, "brightness")) {
    out.push_back("a Tone the person has turned (this renders the definition's own, b = 1 without defaults)");
  }
  return out;
}

Result render_phrase(const Ctx& ctx, const Value& arguments) {
  bool take_live = false;
  for (std::string_view key : {"track", "track_state", "master"}) take_live = take_live || json::find(arguments, key);
  // One of the two branches fills `source` or returns an error. The other three stay empty for a
  // plain render, and from here on `summary` being set is what marks a live one.
  std::optional<Source> source;
  std::optional<Value> rewritten;
  std::optional<Value> post;
  std::optional<Value> summary;
  if (take_live) {
    auto made = live_render(ctx, arguments);
    if (!made) return std::unexpected(std::move(made.error()));
    source = std::move(made->source);
    rewritten = std::move(made->arguments);
    post = std::move(made->post);
    summary = std::move(made->summary);
  } else {
    auto read = tools::source(ctx, arguments);
    if (!read) return std::unexpected(std::move(read.error()));
    source = std::move(*read);
  }
  auto phrase = tools::phrase(ctx, rewritten ? *rewritten : arguments);
  if (!phrase) return std::unexpected(std::move(phrase.error()));
  // The length runs to the last release plus the tail: a last release at 4 s with a tail of 3
  // gives 7 s.
  const double seconds = phrase->parsed.tail + phrase->parsed.last_release();
  auto answer = run_render(ctx, *source, phrase->record, phrase->parsed.rate, std::nullopt, seconds, post);
  if (!answer) return std::unexpected(std::move(answer.error()));

  std::vector<std::string> missing;
  // live_render has already listed what this track leaves out, so the general list is used only
  // for plain renders.
  if (summary) {
    if (const Value* listed = json::find_array(*summary, "not_included")) {
      for (const Value& text : *listed) {
        if (const auto t = json::as_str(text)) missing.emplace_back(*t);
      }
    }
  } else {
    missing = not_included(*source, phrase->record);
  }
  // `report` and `rate` below are references that may bind to this null, so it has to live as long
  // as they do.
  const Value none;
  const Value* found_report = json::find(*answer, "report");
  const Value& report = found_report != nullptr ? *found_report : none;
  const Value* analysis = json::find(report, "analysis");
  const std::string wav(json::find_str(*answer, "wav").value_or(""));
  const std::uint64_t wav_bytes = json::find_u64(*answer, "wav_bytes").value_or(0);
  const std::string detail(json::find_str(arguments, "detail").value_or("summary"));
  const Value* found_rate = json::find(*answer, "rate");
  const Value& rate = found_rate != nullptr ? *found_rate : none;

  Output out;
  std::string remark = pad_remark(*source, phrase->parsed);
  // Audio that can't be returned is no failure: the reason goes into the remark and the path is
  // still given. The limit itself is allowed; one byte more is not.
  if (json::find_bool(arguments, "return_audio") == true) {
    // Protocol versions are dates written year first, so comparing them as text orders them by
    // time: "2024-11-05" comes before "2025-03-26".
    if (ctx.protocol < std::string_view("2025-03-26")) {
      remark += " Audio content needs MCP 2025-03-26 or later (this session speaks " + std::string(ctx.protocol) + ").";
    } else if (wav_bytes <= ctx.config.max_inline_wav_bytes) {
      out.audio = wav;
    } else {
      remark += " The WAV is " + fixed(static_cast<double>(wav_bytes) / mebibyte, 1) + " MiB, over the " +
                fixed(static_cast<double>(ctx.config.max_inline_wav_bytes) / mebibyte, 0) +
                " MiB inline limit; read it from its path.";
    }
  }

  const Value* loudness = analysis != nullptr ? json::find(*analysis, "loudness") : nullptr;
  const double answer_seconds = json::find_f64(*answer, "seconds").value_or(0.0);
  // Leaves out the report and the not_included list. compare_tone asks for this form and reads
  // `wav` and `integrated_lufs` from it, so those names have to stay.
  if (detail == "minimal") {
    Value s = Value::object();
    s["wav"] = wav;
    s["seconds"] = round(answer_seconds, 2);
    const Value lufs = number_or_null(loudness, "integrated_lufs");
    const Value peak = number_or_null(loudness, "true_peak_dbtp");
    s["integrated_lufs"] = lufs;
    s["true_peak_dbtp"] = peak;
    out.text = "Rendered " + source->id + ": integrated " + json::dump(lufs) + " LUFS, true peak " + json::dump(peak) +
               " dBTP. WAV: " + wav + "." + remark;
    out.structured = std::move(s);
    return out;
  }

  Value s = Value::object();
  s["wav"] = wav;
  s["wav_bytes"] = wav_bytes;
  s["rate"] = rate;
  s["seconds"] = round(answer_seconds, 4);
  Value tried = Value::array();
  for (const Value& entry : source->characters) tried.push_back(entry);
  s["tried_characters"] = std::move(tried);
  // Any detail other than "full" gets the digest, as "minimal" has already returned.
  s["report"] = detail == "full" ? report : brief(report);
  Value listed = Value::array();
  for (const std::string& m : missing) listed.push_back(m);
  s["not_included"] = std::move(listed);
  std::string as_track;
  // What the track leaves out is already in not_included above, so `live` shows only the other
  // two. live_render sets both keys, which is why they are read without a test.
  if (summary) {
    const Value* track = json::find(*summary, "track");
    const Value* included = json::find(*summary, "included");
    Value shown = Value::object();
    shown["track"] = *track;
    shown["included"] = *included;
    s["live"] = std::move(shown);
    const Value* number = json::find(*track, "track");
    as_track = " as track " + json::dump(number != nullptr ? *number : Value()) + " plays it";
  }

  // Counts the notes the analysis reports, not those of the phrase, so a report without an
  // analysis reads "0 notes".
  const Value* notes = analysis != nullptr ? json::find_array(*analysis, "notes") : nullptr;
  const std::size_t n = notes != nullptr ? notes->size() : 0;
  std::string joined;
  for (std::size_t i = 0; i < missing.size(); ++i) joined += (i ? "; " : "") + missing[i];
  out.text = "Rendered " + std::to_string(n) + " note" + (n == 1 ? "" : "s") + ", " + fixed(answer_seconds, 2) +
             " s at " + json::dump(rate) + " Hz" + as_track + ". " + sound_line(report) + " WAV: " + wav + " (" +
             fixed(static_cast<double>(wav_bytes) / mebibyte, 1) + " MiB)." + remark + " Not included: " + joined +
             ".";
  out.structured = std::move(s);
  return out;
}

}  // namespace vorn_mcp::tools::render
