/*
 * Stores characters in the library and merges them into instruments, where each character fills
 * one of two fields, attitude or environment. write_character is the path for a standalone
 * document: compile, check, then write one file. apply_to resolves an instrument, merges the
 * character into its definition, and then returns a preview, rewrites the instrument in place or
 * saves a new one. Both kinds of instrument write end in write_folder, which picks between a
 * single locked write and a staged publish. Checks come before writes throughout, and existence is
 * tested twice when replacing is not allowed: once early for a quick refusal and once by the write
 * itself. The tool handlers turn JSON arguments into these calls and the results into a sentence
 * plus structured data.
 */
#include "mcp/src/tools/characters.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "base/src/invariant.h"
#include "instrument/src/chain/apply_character.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/compile/instrument.h"
#include "instrument/src/library/write.h"
#include "instrument/src/set/ids.h"
#include "mcp/src/library/info.h"
#include "mcp/src/text.h"
#include "mcp/src/tools/builders.h"
#include "mcp/src/tools/source.h"

namespace vorn_mcp::tools::characters {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;
namespace chain = vorn_instrument::chain;
using error::ToolError;
using vorn_dsp::chain::Field;

// This word is used as the member name in the instrument's definition, as the stem of the folder
// file (Field::Attitude gives attitude.json) and as the field value in answers, so changing it
// changes stored data.
std::string_view word_of(Field field) { return field == Field::Attitude ? "attitude" : "environment"; }
std::string_view capital_of(Field field) { return field == Field::Attitude ? "Attitude" : "Environment"; }
std::string file_of(Field field) { return std::string(word_of(field)) + ".json"; }

std::string pretty(const Value& value) { return json::dump_pretty(value) + "\n"; }

// lstat looks at the name itself and not at a link's target, so a dangling link still counts as
// taken.
bool anything_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}
// A link to a regular file gives false here, because lstat reports the link and not what it points
// to.
bool regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Returns a copy, so the value outlives later changes to `object`. A missing member and one that
// is null look the same to the caller.
Value member_or_null(const Value& object, std::string_view key) {
  const Value* found = json::find(object, key);
  return found != nullptr ? *found : Value(nullptr);
}

// Shared by the early check and the late one in apply_to, so a name lost to another writer during
// the work reads the same as one that was taken from the start.
ToolError already_has(std::string_view id) {
  return ToolError::arg("save_as", "the library already has " + in_quotes(id) + " (overwrite replaces it)");
}

// Writes `files` (definition.json last) into `id`'s folder: one file alone
// under the folder's lock, more through a staging folder and one publish.
// False: `fresh` and the definition's name was taken first.
std::expected<bool, ToolError> write_folder(const library::Library& lib, std::string_view id,
                                            const std::vector<library::MemoryFile>& files,
                                            const std::function<std::expected<std::vector<std::string>, ToolError>(
                                                const fs::path& staged)>& stage_copies,
                                            std::vector<std::string> dropped, bool fresh,
                                            std::vector<std::string>* copied) {
  const fs::path folder = lib.instruments() / std::string(id);
  // Keeps only the names that exist now as regular files. This also decides the route: with no
  // attitude.json in the folder, a request to drop it leaves `dropped` empty and the single-file
  // write below stays possible.
  std::erase_if(dropped, [&](const std::string& name) { return !regular_file(folder / name); });
  // The short route needs one file, nothing to remove, nothing to copy and leave to replace.
  // Rewriting a definition that has no character file beside it qualifies; if attitude.json has to
  // go as well, the new definition and the removal must land together, so staging is used.
  if (files.size() == 1 && dropped.empty() && !fresh && !stage_copies) {
    auto made = lib.ensure_dir(lib.root(), folder);
    if (!made) return std::unexpected(std::move(made.error()));
    // `held` must stay a named variable: it keeps the folder locked until the function returns,
    // which covers the write below.
    auto held = vorn_instrument::library::lock_folder(*made);
    if (!held) return std::unexpected(ToolError::make(made->string() + ": " + held.error().message));
    // back() is the definition, by the rule that callers put definition.json last.
    if (auto done = lib.write_atomic(folder, files.back().path, files.back().bytes); !done) {
      return std::unexpected(std::move(done.error()));
    }
    return true;
  }
  auto staging = lib.staging();
  if (!staging) return std::unexpected(std::move(staging.error()));
  // Called on every return after the staging folder exists. The error code overload keeps a failed
  // cleanup from throwing or hiding the result being returned.
  const auto cleaned = [&] {
    std::error_code ec;
    fs::remove_all(staging->dir, ec);
  };
  library::Listed listed;
  // Builds the publish list without duplicates and holds definition.json back, so that it can be
  // added once at the very end. Copies a and b followed by memory files b and definition.json give
  // a, b, definition.json.
  const auto list = [&](const std::string& name) {
    if (name == "definition.json") return;
    if (std::find(listed.files.begin(), listed.files.end(), name) == listed.files.end()) listed.files.push_back(name);
  };
  // Copies are staged before the memory files, so a memory file with the same name replaces the
  // copy.
  if (stage_copies) {
    auto names = stage_copies(staging->dir);
    if (!names) {
      cleaned();
      return std::unexpected(std::move(names.error()));
    }
    for (const auto& name : *names) list(name);
    // The names are moved out only after the loop above has read them. The caller gets the copied
    // files alone, without the ones written from memory.
    if (copied != nullptr) *copied = std::move(*names);
  }
  for (const auto& file : files) {
    if (auto done = lib.write_atomic(staging->dir, file.path, file.bytes); !done) {
      cleaned();
      return std::unexpected(std::move(done.error()));
    }
    list(file.path);
  }
  listed.files.push_back("definition.json");
  listed.dropped = std::move(dropped);
  listed.fresh = fresh;
  auto published = lib.publish(staging->dir, id, listed);
  // The staging folder is removed whether or not the publish worked; `published` already holds the
  // outcome.
  cleaned();
  return published;
}

}  // namespace

// `in` is the argument name that errors are reported against, so the same checks can serve callers
// whose text came from different arguments.
std::expected<Written, ToolError> write_character(const Ctx& ctx, std::string_view text, std::string_view in,
                                                  bool overwrite) {
  auto compiled = chain::compile_character(text);
  if (!compiled) return std::unexpected(ToolError::definition(std::string(in), compiled.error()));
  const std::string id = compiled->id;
  // The id becomes a file name below, so it has to be known to be plain before any path is built
  // from it.
  if (!vorn_instrument::set::valid_id(id)) {
    return std::unexpected(ToolError::at(std::string(in), "$.id", "not a plain id"));
  }
  // The library's own check runs on top of the compile. An issue without a path is reported at
  // "$", the document root.
  if (auto issue = library::seam().check_character(id + ".json", text)) {
    return std::unexpected(ToolError::at(std::string(in), issue->path.value_or("$"), std::move(issue->message)));
  }
  const auto taken = [&] {
    return std::unexpected(ToolError::at(std::string(in), "$.id", "the library already has a character " + in_quotes(id)));
  };
  // A quick refusal before any writing. It cannot be the only test, since the file may appear
  // after it; write_new below covers that case.
  if (!overwrite && anything_at(ctx.library.character_path(id))) return taken();
  fs::path path;
  if (overwrite) {
    // The text is stored as it was given, not written out again from the compiled form, so the
    // author's layout and expressions stay as they were.
    auto done = ctx.library.write_atomic(ctx.library.characters(), id + ".json", text);
    if (!done) return std::unexpected(std::move(done.error()));
    path = std::move(*done);
  } else {
    auto done = ctx.library.write_new(ctx.library.characters(), id + ".json", text);
    if (!done) return std::unexpected(std::move(done.error()));
    // An empty result is not an error from the store: it means the name was already in use when
    // the file was to be created.
    if (!*done) return taken();
    path = std::move(**done);
  }
  return Written{id, compiled->field, std::move(path)};
}

Result list_characters(const Ctx& ctx, const Value& arguments) {
  const auto only = json::find_str(arguments, "field");
  std::vector<std::string> shipped, library;
  Value kept = Value::array();
  for (Value& record : ctx.library.list_characters()) {
    const auto field = json::find_str(record, "field");
    // Without a filter every record passes. With one, a record that has no field is left out as
    // well, since an empty optional never equals a given word.
    if (only && field != only) continue;
    // Gives labels such as "worn-cassette (attitude)". A record without a field is shown as
    // "invalid", so a broken library file is still visible in the sentence.
    const std::string label =
        std::string(json::find_str(record, "id").value_or("?")) + " (" + std::string(field.value_or("invalid")) + ")";
    const auto origin = json::find_str(record, "origin");
    if (origin == std::optional<std::string_view>("shipped")) shipped.push_back(label);
    if (origin == std::optional<std::string_view>("library")) library.push_back(label);
    // Has to stay last in the loop: `field` and `origin` are views into the record, and moving it
    // earlier would leave them pointing at moved text.
    kept.push_back(std::move(record));
  }
  std::string text = "Shipped: " + joined(shipped, ", ") + ". Library (" + ctx.library.characters().string() +
                     "): " + (library.empty() ? "none" : joined(library, ", ")) + ".";
  Value out = Value::object();
  out["characters_folder"] = ctx.library.characters().string();
  out["characters"] = std::move(kept);
  return Output{std::move(text), std::nullopt, std::move(out)};
}

Result get_character(const Ctx& ctx, const Value& arguments) {
  const auto id = json::find_str(arguments, "id");
  if (!id) return std::unexpected(ToolError::arg("id", "is required"));
  auto found = ctx.library.character(*id, "id");
  if (!found) return std::unexpected(std::move(found.error()));
  auto compiled = chain::compile_character(found->first);
  if (!compiled) return std::unexpected(ToolError::definition("character", compiled.error()));
  auto parsed = json::parse(found->first);
  // Stands in when the compiled chain has no fields, so the sentence below can still be built,
  // with the id as the name. It is a named local because `part` is a reference to it.
  const chain::FieldInfo none{};
  const chain::FieldInfo& part = compiled->chain.fields.empty() ? none : compiled->chain.fields.front();
  const std::string origin(library::source_name(found->second));
  std::string text = part.name.value_or(std::string(*id)) + " (" + std::string(word_of(compiled->field)) + ", " +
                     origin + "): " + part.description + " Words: " + joined(part.words, ", ") + ".";
  Value out = Value::object();
  out["id"] = std::string(*id);
  out["origin"] = origin;
  out["field"] = std::string(word_of(compiled->field));
  out["cost"] = compiled->chain.cost;
  // This is the stored text parsed again, not the compiled form, so parameters written as
  // expressions come back as expressions.
  out["character"] = parsed ? std::move(*parsed) : Value(nullptr);
  return Output{std::move(text), std::nullopt, std::move(out)};
}

Result put_character(const Ctx& ctx, const Value& arguments) {
  const Value* given = json::find(arguments, "character");
  auto text = document_text(ctx, given != nullptr ? *given : Value(nullptr), "character");
  if (!text) return std::unexpected(std::move(text.error()));
  // Replacing is the default here, while apply_character defaults to refusing.
  const bool overwrite = json::find_bool(arguments, "overwrite").value_or(true);
  auto written = write_character(ctx, *text, "character", overwrite);
  if (!written) return std::unexpected(std::move(written.error()));
  std::string name = written->id;
  // Written carries only the id, field and path, so the text is compiled once more to get the
  // display name. The id is used when there is none.
  if (auto compiled = chain::compile_character(*text); compiled && !compiled->chain.fields.empty()) {
    name = compiled->chain.fields.front().name.value_or(written->id);
  }
  // Used twice, at the end of the sentence and as its own member, so that a client reading only
  // the structured data gets it too.
  const std::string in_app =
      "In the app it is the word " + in_quotes(name) + " under " + std::string(capital_of(written->field)) +
      " on a track's sound page, which only the desktop app launched with the hidden pro flag (VORN_PRO=1) shows; "
      "in a normal launch characters appear nowhere, and the Sound panel lists instruments only. To give the "
      "person something to pick, build it into an instrument: apply_character with save_as writes a new library "
      "instrument, which the Sound panel lists in its Builder folder.";
  std::string answer = "Wrote the " + std::string(word_of(written->field)) + " character " + in_quotes(written->id) +
                       " to " + written->path.string() + ". " + in_app;
  Value out = Value::object();
  out["id"] = written->id;
  out["field"] = std::string(word_of(written->field));
  out["path"] = written->path.string();
  out["in_app"] = in_app;
  out["warnings"] = Value::array();
  return Output{std::move(answer), std::nullopt, std::move(out)};
}

// Merges first and decides about writing afterwards. `extra_files` are files held in memory that
// belong to the definition: they take part in the candidate check and are then written together
// with it.
std::expected<Value, ToolError> apply_to(const Ctx& ctx, std::string_view instrument, std::string_view character,
                                         bool append, const std::optional<std::string>& save_as,
                                         const std::optional<std::string>& name, bool overwrite, bool write,
                                         const std::vector<library::MemoryFile>& extra_files) {
  const library::Library& lib = ctx.library;
  auto resolved = lib.resolve(instrument, "instrument");
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  auto compiled = chain::compile_character(character);
  if (!compiled) return std::unexpected(ToolError::definition("character", compiled.error()));
  const Field field = compiled->field;
  const std::string word(word_of(field));
  const auto* folder = std::get_if<library::Folder>(&*resolved);
  std::string base;
  // A library instrument is merged from its `playing` text, while the in-place branch below edits
  // its `definition` text. The two must not be swapped.
  if (folder != nullptr) {
    base = folder->playing;
  } else if (const auto* suite = std::get_if<library::Suite>(&*resolved)) {
    base = std::string(suite->text);
  } else {
    base = std::string(std::get<library::Builtin>(*resolved).text);
  }
  auto merged = chain::apply_character(base, character, append);
  if (!merged) return std::unexpected(ToolError::definition("definition with the character", merged.error()));
  auto parsed = json::parse(*merged);
  Value result = parsed ? std::move(*parsed) : Value(nullptr);
  // Taken as a copy before `result` is changed or moved away, because both the report and the
  // in-place write need it.
  const Value section = member_or_null(result, word);
  Value applied = Value::object();
  applied["field"] = word;
  applied["character"] = compiled->id;
  applied["mode"] = append ? "append" : "replace";
  Value sectioned = Value::object();
  // All four keys are set even when the section lacks them, with null in their place, so the shape
  // of the report does not depend on the character.
  for (std::string_view key : {"name", "description", "words", "axes"}) {
    sectioned[std::string(key)] = json::is_object(section) ? member_or_null(section, key) : Value(nullptr);
  }
  applied["section"] = std::move(sectioned);

  // Returns before save_as is looked at, so a built-in can be previewed without one, and the
  // previewed definition still has its original id and name.
  if (!write) {
    Value out = Value::object();
    out["written"] = false;
    out["applied"] = std::move(applied);
    out["definition"] = std::move(result);
    return out;
  }

  std::string written_id;
  fs::path written_folder;
  std::vector<std::string> copied;
  if (!save_as) {
    if (folder == nullptr) {
      return std::unexpected(ToolError::arg(
          "save_as", in_quotes(instrument) + " is a read-only built-in; give save_as, a new library id"));
    }
    // Starts from the stored definition and sets just the one field, so nothing else from the
    // merged text gets into the file.
    auto stored = json::parse(folder->definition);
    VORN_INVARIANT(stored.has_value(), "a resolved definition.json parses");
    json::set(*stored, word, section);
    std::string text = pretty(*stored);
    auto characters = lib.folder_characters(folder->path);
    if (!characters) return std::unexpected(std::move(characters.error()));
    library::Candidate candidate{std::string(instrument), text, std::nullopt, std::nullopt};
    // The other field's folder file stays in place and must be part of the check. The file for the
    // field being set is left out because this write removes it: applying an environment passes
    // the folder's attitude and no environment.
    if (field == Field::Attitude) {
      candidate.environment = std::move(characters->second);
    } else {
      candidate.attitude = std::move(characters->first);
    }
    // Runs before anything is written, so a refused candidate leaves the instrument untouched.
    if (auto ok = lib.check_candidate(folder->path, candidate, extra_files); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    std::vector<library::MemoryFile> files = extra_files;
    // Must be the last entry, as write_folder takes the last file for the definition. `text` is
    // moved only now, after the check has used it.
    files.push_back(library::MemoryFile{"definition.json", std::move(text)});
    // The old character file is dropped because the definition now carries that field. With
    // `fresh` false there is no name to lose, so only the error needs testing.
    auto done = write_folder(lib, instrument, files, {}, {file_of(field)}, false, nullptr);
    if (!done) return std::unexpected(std::move(done.error()));
    written_id = std::string(instrument);
    written_folder = folder->path;
  } else {
    // Checked before it is joined to a path.
    if (auto ok = lib.check_instrument_id(*save_as, "save_as"); !ok) return std::unexpected(std::move(ok.error()));
    const fs::path target = lib.instruments() / *save_as;
    // Only definition.json makes an id taken; a folder without one does not stop the save.
    if (!overwrite && anything_at(target / "definition.json")) return std::unexpected(already_has(*save_as));
    // The new instrument is the merged result under a new id. Without `name` it keeps the name of
    // the original.
    json::set(result, "id", *save_as);
    json::set(result, "origin", "builder");
    if (name) json::set(result, "name", *name);
    std::string text = pretty(result);
    library::Candidate candidate{*save_as, text, std::nullopt, std::nullopt};
    // The copies have not been made yet, so files the definition refers to are looked up in the
    // source folder. A built-in has no folder, and the target is used instead.
    if (auto ok = lib.check_candidate(folder != nullptr ? folder->path : target, candidate, extra_files); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    // Left empty for a built-in, which tells write_folder that there is nothing to copy.
    std::function<std::expected<std::vector<std::string>, ToolError>(const fs::path&)> copies;
    if (folder != nullptr) {
      copies = [&](const fs::path& staged) {
        // The definition is left out because a new one is written. The character files are left
        // out because the new instrument is built from the merged text.
        return lib.copy_files(folder->path, staged, {"definition.json", "attitude.json", "environment.json"});
      };
    }
    std::vector<library::MemoryFile> files = extra_files;
    files.push_back(library::MemoryFile{"definition.json", std::move(text)});
    // Both character files are dropped so that leftovers from an instrument being replaced do not
    // end up beside the new definition. Names that are not there are filtered out in write_folder,
    // so this is harmless for a new folder.
    auto done = write_folder(lib, *save_as, files, copies, {"attitude.json", "environment.json"}, !overwrite,
                             &copied);
    if (!done) return std::unexpected(std::move(done.error()));
    // False means another writer published the same id after the early check.
    if (!*done) return std::unexpected(already_has(*save_as));
    written_id = *save_as;
    written_folder = target;
  }

  // Everything is written: a failed look back is told, not refused, so a
  // retry does not meet its own instrument.
  Value info = nullptr;
  std::optional<std::string> warning;
  // Resolves the id again to describe what is now stored rather than what was meant to be. If this
  // or the compile fails, `info` stays null and the message becomes a warning.
  auto again = lib.resolve(written_id, "instrument");
  if (!again) {
    warning = again.error().message;
  } else {
    const auto& now = std::get<library::Folder>(*again);
    auto effective = library::seam().compile(now.playing);
    if (effective) {
      info = library::info(*effective, false);
    } else {
      warning = effective.error().message;
    }
  }
  Value out = Value::object();
  out["written"] = true;
  out["instrument"] = written_id;
  out["folder"] = written_folder.string();
  Value copied_list = Value::array();
  for (const auto& file : copied) copied_list.push_back(file);
  out["copied"] = std::move(copied_list);
  out["applied"] = std::move(applied);
  out["info"] = std::move(info);
  // Present only when there is something to say, so readers must cope with its absence. `copied`,
  // in contrast, is always there and is empty after an in-place write.
  if (warning) out["warnings"] = Value::array({*warning});
  return out;
}

// Reads the arguments, lets apply_to do the work, and then builds the sentence from the answer's
// own JSON, so text and data agree.
Result apply_character_tool(const Ctx& ctx, const Value& arguments) {
  const auto instrument = json::find_str(arguments, "instrument");
  if (!instrument) return std::unexpected(ToolError::arg("instrument", "is required"));
  const Value* given = json::find(arguments, "character");
  auto character = character_text(ctx, given != nullptr ? *given : Value(nullptr), "character");
  if (!character) return std::unexpected(std::move(character.error()));
  // Any value other than "append", including none, means replace.
  const bool append = json::find_str(arguments, "mode") == std::optional<std::string_view>("append");
  std::optional<std::string> save_as, name;
  if (auto text = json::find_str(arguments, "save_as")) save_as = std::string(*text);
  if (auto text = json::find_str(arguments, "name")) name = std::string(*text);
  // False by default, unlike put_character, so saving under an id that is in use is refused unless
  // the caller asks for it.
  const bool overwrite = json::find_bool(arguments, "overwrite").value_or(false);
  const bool write = json::find_bool(arguments, "write").value_or(true);
  auto answer = apply_to(ctx, *instrument, character->first, append, save_as, name, overwrite, write, {});
  if (!answer) return std::unexpected(std::move(answer.error()));

  const Value applied = member_or_null(*answer, "applied");
  const std::string field(json::find_str(applied, "field").value_or(""));
  std::vector<std::string> words;
  // Each level may be missing or null, since apply_to fills absent members with null. The list of
  // words then stays empty and the "now:" part is left out.
  if (const Value* section = json::find_object(applied, "section")) {
    if (const Value* list = json::find_array(*section, "words")) {
      for (const Value& w : *list) {
        if (auto text = json::as_str(w)) words.emplace_back(*text);
      }
    }
  }
  const std::string words_text = joined(words, ", ");
  // A preview has no such member, so its sentence never says "saved as". An in-place write returns
  // the same id and does not say it either.
  const auto written_as = json::find_str(*answer, "instrument");
  // Append reads as "after" the instrument's field and replace as "as" it. The text is finished
  // before the answer is moved into the output, because several pieces are views into that answer.
  std::string text = std::string(json::find_bool(*answer, "written") == std::optional<bool>(true) ? "Applied"
                                                                                                    : "Previewed") +
                     " the " + field + " " + in_quotes(json::find_str(applied, "character").value_or("")) + " (" +
                     character->second + ") " +
                     (json::find_str(applied, "mode") == std::optional<std::string_view>("append") ? "after" : "as") +
                     " " + std::string(*instrument) + "'s " + field + (words_text.empty() ? "" : " (now: " + words_text + ")") +
                     (written_as && *written_as != *instrument ? "; saved as " + in_quotes(*written_as) : "") + ".";
  if (const Value* warnings = json::find_array(*answer, "warnings")) {
    std::vector<std::string> notes;
    for (const Value& w : *warnings) {
      if (auto t = json::as_str(w)) notes.emplace_back(*t);
    }
    if (!notes.empty()) text += " Note: " + joined(notes, "; ") + ".";
  }
  return Output{std::move(text), std::nullopt, std::move(*answer)};
}

// ---- rows ----

namespace {

Value described(Value schema, std::string_view description) {
  schema["description"] = std::string(description);
  return schema;
}

// These words have to match word_of, since they are compared with the field stored in the records.
Value field_choice() {
  Value v = Value::object();
  v["enum"] = Value::array({"attitude", "environment"});
  return v;
}

Value list_schema() {
  Value props = Value::object();
  props["field"] = described(field_choice(), "Only this field.");
  return object(std::move(props), {});
}

Value get_schema() {
  Value props = Value::object();
  props["id"] = instrument_id("A shipped or library character id.");
  return object(std::move(props), {"id"});
}

Value put_schema() {
  Value props = Value::object();
  props["character"] = described(Value{{"type", Value::array({"object", "string"})}},
                                 "The vorn.character/1 document (object or JSON text).");
  props["overwrite"] =
      described(Value{{"type", "boolean"}}, "Replace a library character with the same id (default true).");
  return object(std::move(props), {"character"});
}

// Only the instrument and the character are required. That a built-in also needs save_as depends
// on what the id resolves to, so apply_to enforces it at run time.
Value apply_schema() {
  Value props = Value::object();
  props["instrument"] = instrument_id("The built-in or library instrument.");
  props["character"] = character_ref();
  Value mode = Value::object();
  mode["enum"] = Value::array({"replace", "append"});
  props["mode"] = std::move(mode);
  props["save_as"] = instrument_id(
      "Write the result as a new library instrument with this id (required for a built-in). A library instrument's "
      "files are copied.");
  // Has an effect only together with save_as; an in-place write or a preview does not use it.
  Value name = Value::object();
  name["type"] = "string";
  name["minLength"] = 1;
  name["maxLength"] = 48;
  name["description"] = "With save_as: the new instrument's name (default: the original's).";
  props["name"] = std::move(name);
  props["overwrite"] =
      described(Value{{"type", "boolean"}}, "With save_as: replace an existing library instrument (default false).");
  props["write"] = described(Value{{"type", "boolean"}}, "Write the result (default true); false previews it.");
  return object(std::move(props), {"instrument", "character"});
}

}  // namespace

// apply_character is bound to apply_character_tool, the wrapper that reads JSON, and not to
// apply_to. The shipped ids in the first text are typed by hand, and the defaults named in these
// texts live in the handlers, so a change in either place needs the other updated.
std::vector<Tool> tools() {
  return {
      Tool{"list_characters", "List characters",
           "Every character: the shipped presets (attitudes worn-cassette, dusty-vinyl, warm-tube-studio, "
           "lofi-sampler-pump, clean-studio, make-room-for-the-voice; environments seventies-plate, small-wood-room, "
           "big-hall, close-and-dry, cathedral) and the library's own, each with its field, name, description, "
           "words, default axes and bus cost.",
           list_schema, list_characters, true, false, true, false},
      Tool{"get_character", "Get a character",
           "One character document (vorn.character/1): its field, words, description, axes and full chain, with "
           "every block parameter as written (numbers or expressions over x, y and sr).",
           get_schema, get_character, true, false, true, false},
      Tool{"put_character", "Put a character",
           "Validate a vorn.character/1 document and write it atomically to the library as characters/<id>.json. "
           "The app offers characters only on a track's sound page, which only the desktop app launched with the "
           "hidden pro flag shows; for something the person can pick in the Sound panel, apply it to an instrument "
           "with save_as instead. A character needs a field (attitude or environment), a name, a short "
           "description, a few words and a chain whose expressions read only x, y and sr. Shipped ids are "
           "reserved. A standalone character cannot name impulse files (it has no folder to read them from): give "
           "the response inline, or apply it to an instrument whose folder holds the file.",
           put_schema, put_character, false, true, true, false},
      Tool{"apply_character", "Apply a character",
           "Put a character into one field of an instrument (its attitude or its environment; the other field and "
           "the instrument itself stay exactly as they were). mode replace (default) makes the character the "
           "field; append adds its blocks after the field's own. A library instrument is rewritten in place "
           "(definition.json, atomically; a folder character file for that field is removed, since the definition "
           "now carries the field). A built-in is read-only: give save_as to make a new library instrument from "
           "it. write false returns the result without writing.",
           apply_schema, apply_character_tool, false, true, false, false},
  };
}

}  // namespace vorn_mcp::tools::characters
