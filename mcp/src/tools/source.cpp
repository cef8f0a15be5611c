/*
 * Turns a tool call's arguments into what a render needs: a definition text with characters
 * applied, and a phrase merged with the call's overrides and checked. source() takes an instrument
 * id or an inline definition, lays the characters over it in order and compiles the result; its id
 * lookup, resolved_source(), also serves the song tools. phrase() takes a saved name, a record,
 * bare notes or a default note, and can save what it was given. Problems come back as errors that
 * name the argument concerned. Nothing is kept between calls: the library and the limits arrive in
 * Ctx.
 */
#include "mcp/src/tools/source.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/src/decimal_text.h"
#include "instrument-lab/src/render/definition.h"
#include "instrument/src/chain/apply_character.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/library/files.h"
#include "instrument/src/set/ids.h"
#include "mcp/src/library/library.h"

namespace vorn_mcp::tools {

namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace lab = vorn_instrument_lab;

// A phrase name follows the rule for instrument ids. It becomes part of a file name, so it is
// checked before a path is built from it.
bool valid_name(std::string_view name) { return vorn_instrument::set::valid_id(name); }

fs::path phrases_folder(const Ctx& ctx) { return ctx.library.root() / "phrases"; }

// The one layout for documents and saved phrases. The size limit in document_text counts this
// form, its indents and last newline included.
std::string pretty(const Value& value) { return json::dump_pretty(value) + "\n"; }

std::string one_decimal(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.1f", value);
  return buffer;
}

Read<Value> saved_phrase(const Ctx& ctx, const std::string& name) {
  if (!valid_name(name)) return std::unexpected(ToolError::arg("phrase", std::string(phrase_name_rule)));
  const fs::path file = phrases_folder(ctx) / (name + ".json");
  auto text = ctx.library.read_text(file);
  // A phrase that is there but cannot be read says why, not that it is absent.
  if (!text) return std::unexpected(ToolError::arg("phrase", text.error().message));
  // Two layers: the outer result failed above if the file could not be read, and an empty inner
  // one means there is no such file. The error then lists the names that do exist.
  if (!*text) {
    std::vector<std::string> names = saved_phrases(phrases_folder(ctx));
    std::string list = "none saved yet";
    if (!names.empty()) {
      list = "saved: ";
      for (std::size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
    }
    return std::unexpected(ToolError::arg(
        "phrase", "no saved phrase '" + name + "' (" + list + "); save one with save_phrase on render_phrase"));
  }
  auto parsed = json::parse(**text);
  if (!parsed) return std::unexpected(ToolError::at("phrase", "$", file.string() + ": " + parsed.error()));
  return std::move(*parsed);
}

// {"key": 64} becomes key 64, velocity 0.8, start 0, duration 1. A key that is present stays, even
// as null, and an item that is not an object passes through for Phrase::from_value to judge. The
// loop works on copies, so the call's arguments are unchanged.
Value with_defaults(const Value* notes) {
  Value out = Value::array();
  if (notes == nullptr || !json::is_array(*notes)) return out;
  for (Value note : *notes) {
    if (json::is_object(note)) {
      if (!json::find(note, "velocity")) note["velocity"] = 0.8;
      if (!json::find(note, "start")) note["start"] = 0;
      if (!json::find(note, "duration")) note["duration"] = 1;
    }
    out.push_back(std::move(note));
  }
  return out;
}

}  // namespace

// Accepts a document as JSON or as a string holding JSON and returns both in one layout. The limit
// applies to the laid-out text, so a compact document can be under it as sent and over it here.
Read<std::string> document_text(const Ctx& ctx, const Value& value, std::string_view key) {
  std::string text;
  if (const auto given = json::as_str(value)) {
    auto parsed = json::parse(*given);
    if (!parsed) return std::unexpected(ToolError::at(std::string(key), "$", "not valid JSON: " + parsed.error()));
    text = pretty(*parsed);
  } else {
    text = pretty(value);
  }
  if (text.size() > ctx.config.max_document_bytes) {
    return std::unexpected(ToolError::arg(key, "is " + std::to_string(text.size()) + " bytes; documents are taken up to " +
                                                   std::to_string(ctx.config.max_document_bytes) + " bytes"));
  }
  return text;
}

namespace {

// `compiled` is empty for a character from the library; source() compiles it when it gets there.
struct CharacterText {
  std::string text;
  std::string origin;
  std::optional<vorn_instrument::chain::CompiledCharacter> compiled;  // an inline one, proved on reading
};

// A string is taken as a library id, not as JSON text; other values are read as an inline
// character and compiled at once, so a mistake in one is reported against its own place before it
// is applied.
Read<CharacterText> read_character(const Ctx& ctx, const Value& value, std::string_view place) {
  if (const auto id = json::as_str(value)) {
    auto found = ctx.library.character(*id, place);
    if (!found) return std::unexpected(std::move(found.error()));
    return CharacterText{std::move(found->first), std::string(library::source_name(found->second)), std::nullopt};
  }
  auto text = document_text(ctx, value, place);
  if (!text) return std::unexpected(std::move(text.error()));
  auto compiled = vorn_instrument::chain::compile_character(*text);
  if (!compiled) return std::unexpected(ToolError::definition(std::string(place), compiled.error()));
  return CharacterText{std::move(*text), std::string("inline"), std::move(*compiled)};
}

bool has_environment(const vorn_instrument::compile::CompiledInstrument& compiled) {
  return compiled.chain && compiled.chain->has_environment();
}

// The position in the kit's table is the key number: entries at 36 and 38 give {36, 38}, in rising
// order. An instrument that is not percussion gives an empty list.
std::vector<int> pad_keys(const vorn_instrument::compile::CompiledInstrument& compiled) {
  std::vector<int> out;
  if (const auto* kit = std::get_if<vorn_instrument::compile::percussion::Plan>(&compiled.plan)) {
    for (std::size_t key = 0; key < kit->notes.size(); ++key)
      if (kit->notes[key]) out.push_back(static_cast<int>(key));
  }
  return out;
}

}  // namespace

Read<std::pair<std::string, std::string>> character_text(const Ctx& ctx, const Value& value, std::string_view place) {
  auto read = read_character(ctx, value, place);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::pair{std::move(read->text), std::move(read->origin)};
}

// Sets `origin` to "builder", over whatever it said. Text that does not parse comes back
// unchanged, and JSON that is not an object is laid out again without the mark.
std::string as_builders(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return std::string(text);
  if (json::is_object(*parsed)) (*parsed)["origin"] = "builder";
  return pretty(*parsed);
}

// Fills in the id, the text and where it came from. has_environment and pad_keys are left at their
// defaults, which is why source() compiles the text afterwards.
Read<Source> resolved_source(const Ctx& ctx, std::string id, std::string_view argument) {
  Source out;
  out.id = std::move(id);
  std::optional<std::string> piano;
  // Tried before the library, and just when no samples folder is configured. `builtin` stays unset
  // on this path, so the text given here is what counts and not the id.
  if (ctx.config.samples.empty()) piano = lab::render::migrated_piano(out.id);
  if (piano) {
    out.definition = std::move(*piano);
    return out;
  }
  auto resolved = ctx.library.resolve(out.id, argument);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  if (auto* b = std::get_if<library::Builtin>(&*resolved)) {
    out.definition = std::string(b->text);
    out.builtin = out.id;
  } else if (auto* s = std::get_if<library::Suite>(&*resolved)) {
    out.definition = std::string(s->text);
  } else {
    // Whatever is neither a built-in nor a suite must be a folder: std::get throws otherwise, so a
    // new kind in the variant needs its own branch above.
    auto& f = std::get<library::Folder>(*resolved);
    out.definition = std::move(f.playing);
    out.folder = std::move(f.path);
  }
  return out;
}

Read<Source> source(const Ctx& ctx, const Value& arguments) {
  const Value* instrument = json::find(arguments, "instrument");
  const Value* definition = json::find(arguments, "definition");
  Source out;
  if (instrument == nullptr) {
    if (definition == nullptr) {
      return std::unexpected(ToolError::arg("instrument", "give an instrument id or an inline definition"));
    }
    auto text = document_text(ctx, *definition, "definition");
    if (!text) return std::unexpected(std::move(text.error()));
    // Compiled before the characters go on, so an error is put down to the definition itself. The
    // id comes from its metadata, as the call gave none.
    auto compiled = lab::render::compile(*text);
    if (!compiled) return std::unexpected(ToolError::definition("definition", compiled.error()));
    out.id = compiled->metadata.id;
    out.has_environment = has_environment(*compiled);
    out.pad_keys = pad_keys(*compiled);
    out.definition = std::move(*text);
  } else {
    if (definition != nullptr) {
      return std::unexpected(ToolError::arg("definition", "give instrument or definition, not both"));
    }
    const auto id = json::as_str(*instrument);
    if (!id) return std::unexpected(ToolError::arg("instrument", "give an instrument id or an inline definition"));
    auto named = resolved_source(ctx, std::string(*id), "instrument");
    if (!named) return std::unexpected(std::move(named.error()));
    out = std::move(*named);
  }

  // Lends an inline definition the folder of a library instrument. The text stays the inline one;
  // nothing but the path is taken, and an id that has no folder is refused.
  if (const auto files_from = json::find_str(arguments, "files_from")) {
    if (definition == nullptr) {
      return std::unexpected(ToolError::arg(
          "files_from", "only goes with an inline definition (a library instrument uses its own folder)"));
    }
    auto resolved = ctx.library.resolve(*files_from, "files_from");
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    auto* f = std::get_if<library::Folder>(&*resolved);
    if (f == nullptr) return std::unexpected(ToolError::arg("files_from", "names a built-in, which has no folder"));
    out.folder = std::move(f->path);
  }

  // Each character is applied to the result of the one before, so the order counts: of two
  // attitudes in replace mode, the second takes the first one's place.
  if (const Value* characters = json::find_array(arguments, "characters")) {
    for (std::size_t i = 0; i < characters->size(); ++i) {
      const Value& item = (*characters)[i];
      const std::string place = "characters[" + std::to_string(i) + "].character";
      const Value* character = json::find(item, "character");
      auto text = read_character(ctx, character != nullptr ? *character : Value(), place);
      if (!text) return std::unexpected(std::move(text.error()));
      // A missing mode, or one other than "append", means replace.
      const bool append = json::find_str(item, "mode") == "append";
      auto applied = vorn_instrument::chain::apply_character(out.definition, text->text, append);
      if (!applied) return std::unexpected(ToolError::definition(place, applied.error()));
      out.definition = std::move(*applied);
      // A library character is compiled here for its id and field, which the record below needs.
      // An inline one was compiled on reading and is not done twice.
      if (!text->compiled) {
        auto compiled = vorn_instrument::chain::compile_character(text->text);
        if (!compiled) return std::unexpected(ToolError::definition(place, compiled.error()));
        text->compiled = std::move(*compiled);
      }
      const auto& compiled = text->compiled;
      Value entry = Value::object();
      entry["character"] = compiled->id;
      entry["field"] = compiled->field == vorn_dsp::chain::Field::Environment ? "environment" : "attitude";
      entry["origin"] = text->origin;
      entry["mode"] = append ? "append" : "replace";
      out.characters.push_back(std::move(entry));
      // The text no longer matches the built-in of that id, so it must be rendered from the text.
      out.builtin.reset();
    }
  }
  // The definition as it plays, compiled once unless the inline one read
  // above is it; one that does not compile is the worker's to report.
  if (instrument != nullptr || !out.characters.empty()) {
    // Clears what the inline definition gave, since a character can add or replace an environment.
    // If the text does not compile, these cleared values stand.
    out.has_environment = false;
    out.pad_keys.clear();
    if (auto compiled = lab::render::compile(out.definition)) {
      out.has_environment = has_environment(*compiled);
      out.pad_keys = pad_keys(*compiled);
    }
  }
  return out;
}

// Moves the path out of the message: "phrase.notes[0].key: too high" becomes place
// "$.notes[0].key" with the text "too high". The 6 is the length of "phrase". A message without
// such a prefix is placed at the root, whole.
ToolError phrase_error(std::string_view message) {
  const std::size_t colon = message.find(": ");
  if (colon != std::string_view::npos && message.substr(0, colon).starts_with("phrase")) {
    return ToolError::at("phrase", "$" + std::string(message.substr(6, colon - 6)),
                         std::string(message.substr(colon + 2)));
  }
  return ToolError::at("phrase", "$", std::string(message));
}

// Gives names without ".json", sorted because a directory is listed in no set order. A folder that
// cannot be opened gives an empty list, and an error midway ends it early; neither is reported, as
// the names serve only as a hint in saved_phrase.
std::vector<std::string> saved_phrases(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.ends_with(".json") || vorn_instrument::library::hidden_file(name)) continue;
    names.push_back(name.substr(0, name.size() - 5));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Picks the record, lays the call's rate, tail and controls over it, checks the result, and saves
// if asked. Saving comes after the length check, so a phrase too long to render is not written.
Read<PhraseArg> phrase(const Ctx& ctx, const Value& arguments) {
  const Value* given = json::find(arguments, "phrase");
  const Value* notes = json::find(arguments, "notes");
  Value record;
  if (given != nullptr) {
    if (notes != nullptr) return std::unexpected(ToolError::arg("notes", "give phrase or notes, not both"));
    if (const auto name = json::as_str(*given)) {
      auto saved = saved_phrase(ctx, std::string(*name));
      if (!saved) return std::unexpected(std::move(saved.error()));
      record = std::move(*saved);
    } else {
      record = *given;
    }
  } else if (notes == nullptr) {
    record = json::parse(R"({"notes": [{"key": 60, "velocity": 0.8, "start": 0, "duration": 1}]})").value();
  } else {
    record = Value::object();
    record["notes"] = with_defaults(notes);
  }
  if (!json::is_object(record)) return std::unexpected(ToolError::at("phrase", "$", "the phrase is an object"));
  // Copied before the overrides go in: a saved phrase holds what was given, not this call's rate,
  // tail or controls.
  const Value kept = record;

  if (const Value* rate = json::find(arguments, "rate")) record["rate"] = *rate;
  if (const Value* tail = json::find(arguments, "tail")) record["tail"] = *tail;
  // Merged key by key with the call winning: {attack: 0.1, release: 0.5} and {attack: 0.3} give
  // attack 0.3, release 0.5. Controls in the record that are not an object are replaced by an
  // empty one first.
  if (const Value* controls = json::find_object(arguments, "controls")) {
    if (!json::find_object(record, "controls")) record["controls"] = Value::object();
    Value& into = record["controls"];
    for (const auto& [key, value] : controls->items()) into[key] = value;
  }

  auto parsed = lab::phrase::Phrase::from_value(record);
  if (!parsed) return std::unexpected(phrase_error(parsed.error()));
  // The tail counts towards the cap: a last release at 58 s with a tail of 4 s is 62 s, which a
  // cap of 60 refuses.
  const double length = parsed->last_release() + parsed->tail;
  if (length > ctx.config.max_render_seconds) {
    return std::unexpected(ToolError::at("phrase", "$",
                                         "plays " + one_decimal(length) +
                                             " s (last release plus tail); renders are capped at " +
                                             vorn_base::format_decimal(ctx.config.max_render_seconds) + " s"));
  }

  if (const auto name = json::find_str(arguments, "save_phrase")) {
    if (!valid_name(*name)) return std::unexpected(ToolError::arg("save_phrase", std::string(phrase_name_rule)));
    // Checked apart from `record`, because an override may have covered a bad rate or tail that
    // the saved file would still contain.
    if (auto check = lab::phrase::Phrase::from_value(kept); !check) {
      return std::unexpected(phrase_error(check.error()));
    }
    auto written = ctx.library.write_atomic(phrases_folder(ctx), std::string(*name) + ".json", pretty(kept));
    if (!written) return std::unexpected(std::move(written.error()));
  }
  // Hands back the merged record together with its parsed form, so both describe what this call
  // plays.
  return PhraseArg{std::move(record), std::move(*parsed)};
}

}  // namespace vorn_mcp::tools
