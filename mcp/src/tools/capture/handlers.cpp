// The two capture handlers: what they refuse before any work, what they
// publish or save once the job has answered, and the answers an agent reads.
#include <system_error>

#include "base/src/bounded_read.h"
#include "instrument/src/library/paths.h"
#include "instrument/src/set/set.h"
#include "mcp/src/library/info.h"
#include "mcp/src/text.h"
#include "mcp/src/tools/capture/capture.h"
#include "mcp/src/tools/characters.h"

namespace vorn_mcp::tools::capture {

namespace json = vorn_base::json;
namespace fs = std::filesystem;
using error::ToolError;

namespace {

// The longer suffix, "-environment", takes 12 bytes, so a 52-byte base gives an id of 64, the most
// the instrument_id schema allows.
constexpr std::size_t base_id_bytes = 52;
// Far above any impulse response a fit writes (seconds of stereo float).
constexpr std::uint64_t impulse_bytes = 256u << 20;

// Gives a copy, with null for a missing key, so the structured answers below keep the same keys
// whatever the job left out.
Value member(const Value& object, std::string_view key) {
  const Value* found = json::find(object, key);
  return found != nullptr ? *found : Value(nullptr);
}

// Copies the text out, so it may be called on a temporary, as the hint in capture_character does
// with member().
std::string text_of(const Value& object, std::string_view key) {
  return std::string(json::find_str(object, key).value_or(""));
}

// Only the end is trimmed; leading space may be part of a summary's layout and stays.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' || text.back() == '\r'))
    text.pop_back();
  return text;
}

Value strings(const std::vector<std::string>& list) {
  Value out = Value::array();
  for (const std::string& s : list) out.push_back(s);
  return out;
}

// Anything at the path, a dangling link too; a test that fails counts as free.
bool taken(const fs::path& path) {
  // symlink_status looks at the link itself instead of following it, and the error_code form keeps
  // an unreadable path from throwing. A missing path may set the error as well as the not_found
  // type; either one makes the path free.
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  return !error && status.type() != fs::file_type::not_found;
}

// A document named Tape with the words warm and soft gives "attitude 'Tape' (warm, soft): " and
// then its description. Entries that are not strings are skipped, and without any words the
// brackets stay empty.
std::string character_line(std::string_view field, const Value& document) {
  std::vector<std::string> words;
  if (const Value* list = json::find_array(document, "words"))
    for (const Value& word : *list)
      if (const auto text = json::as_str(word)) words.emplace_back(*text);
  return std::string(field) + " '" + text_of(document, "name") + "' (" + joined(words, ", ") +
         "): " + text_of(document, "description");
}

// `name` is the character's display name from its document, not its library id.
std::string app_hint(std::string_view name, std::string_view label) {
  return "In the app it is the word '" + std::string(name) + "' under " + std::string(label) +
         " on a track's sound page, which only the desktop app launched with the hidden pro flag (VORN_PRO=1) shows; "
         "in a normal launch characters appear nowhere, and the Sound panel lists instruments only. To give the "
         "person something to pick, build it into an instrument: apply_character with save_as writes a new library "
         "instrument, which the Sound panel lists in its Builder folder.";
}

}  // namespace

// Refuses what it can before the slow fit, then publishes the staged folder, then reads the result
// back. Failures up to the publish are returned as errors; after it the call succeeds whatever the
// read-back gives.
Result capture_instrument(const Ctx& ctx, const Value& arguments) {
  const auto given = json::find_str(arguments, "id");
  if (!given) return std::unexpected(ToolError::arg("id", "is required"));
  const std::string id(*given);
  if (auto checked = ctx.library.check_instrument_id(id, "id"); !checked) return std::unexpected(checked.error());
  const fs::path folder = ctx.library.instruments() / id;
  const bool overwrite = json::find_bool(arguments, "overwrite").value_or(false);
  // publish() is not told about `overwrite`, so this test is where the argument takes effect. It
  // stands before the fit so that a taken id costs no job.
  if (!overwrite && taken(folder))
    return std::unexpected(ToolError::arg("id", "the library already has '" + id + "' (overwrite replaces it)"));

  auto fitted = fit(ctx, arguments, id, false);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  // A reference into `fitted`, which lives to the end of the function. Moving `staged` out further
  // down leaves the answer intact.
  const Value& answer = fitted->answer;
  const Value report = member(answer, "fit");
  const std::vector<std::string> missing = could_not(report);

  // The comparison with an optional treats a missing flag like false. Nothing has been published
  // at this point, and returning destroys `fitted`, which removes its staging and work folders.
  // The report still goes back in the details, so the agent can see why.
  if (json::find_bool(answer, "has_definition") != true) {
    Value details = Value::object();
    details["fit"] = report;
    details["guidance"] = member(answer, "guidance");
    details["analysis_summary"] = member(answer, "analysis_summary");
    return std::unexpected(
        ToolError::make("the recording gave no clean single notes (it reads as '" +
                        std::string(json::find_str(answer, "kind").value_or("unclear")) +
                        "'), so there is no instrument to sample; capture_character takes its attitude and "
                        "environment. Could not: " +
                        joined(missing, "; "))
            .with(std::move(details)));
  }

  // A failed publish returns and so drops the staged folders as well. After a success the block
  // below moves the guard into a local that ends at once, which clears the folders and frees the
  // lock before the read-back rather than at the end of the call.
  auto files = ctx.library.publish(fs::path(text_of(answer, "folder")), id);
  if (!files) return std::unexpected(std::move(files.error()));
  { Staged done = std::move(fitted->staged); }

  // From here the instrument is in the library: a read-back that fails is
  // reported beside the success, so a retry does not meet "already has".
  Value info = nullptr;
  std::string read_back;
  // Something other than a library folder under this id leaves `info` null with no message.
  if (auto resolved = ctx.library.resolve(id, "id"); !resolved) {
    read_back = resolved.error().message;
  } else if (const auto* stored = std::get_if<library::Folder>(&*resolved)) {
    if (auto compiled = library::seam().compile(stored->playing))
      info = library::info(*compiled, false);
    else
      read_back = compiled.error().text();
  }

  const Value zones = member(answer, "zones");
  // `zones` is printed as JSON, so a missing value reads "null" here instead of failing the call.
  std::string text = "Captured '" + id + "' into " + folder.string() + ": " + json::dump(zones) + " zones; files " +
                     joined(*files, ", ") + "." + left_out_line(answer) + "\n\n" +
                     trimmed(text_of(answer, "analysis_summary")) + "\n" + trimmed(text_of(answer, "fit_summary"));
  if (!read_back.empty()) text += "\n\nPublished, but reading it back failed: " + read_back;

  // A failed read-back shows here only as a null `info`; its reason is in the text alone.
  Value out = Value::object();
  out["id"] = id;
  out["folder"] = folder.string();
  out["files"] = strings(*files);
  out["zones"] = zones;
  out["kind"] = member(answer, "kind");
  out["fit"] = report;
  out["could_not"] = strings(missing);
  out["left_out"] = member(answer, "left_out");
  out["guidance"] = member(answer, "guidance");
  out["info"] = std::move(info);
  return Output{std::move(text), std::nullopt, std::move(out)};
}

// One fit gives both characters, which can then go two ways: saved as library characters of their
// own, and applied to an instrument. The two are independent, so `save` false with `apply_to`
// changes only the instrument, and with neither the documents are just returned.
Result capture_character(const Ctx& ctx, const Value& arguments) {
  const auto given = json::find_str(arguments, "id");
  if (!given) return std::unexpected(ToolError::arg("id", "is required"));
  const std::string id(*given);
  if (!vorn_instrument::set::valid_id(id) || id.size() > base_id_bytes) {
    return std::unexpected(ToolError::arg(
        "id", "a base id of 1-52 characters of a-z, 0-9, _ and -, starting with a letter (the characters become "
              "<id>-attitude and <id>-environment)"));
  }
  // An absent `reverb` compares unequal and so means fdn, the same default job() fills in.
  const bool impulse = json::find_str(arguments, "reverb") == "impulse";
  const auto target = json::find_str(arguments, "apply_to");
  const bool save = json::find_bool(arguments, "save").value_or(true);
  const bool overwrite = json::find_bool(arguments, "overwrite").value_or(false);
  // This list only selects. The apply loop walks its own fixed pair, so a name given twice is
  // applied once, and ["environment", "attitude"] still puts the attitude on first.
  std::vector<std::string> fields;
  if (const Value* list = json::find_array(arguments, "fields")) {
    for (const Value& entry : *list)
      if (const auto text = json::as_str(entry)) fields.emplace_back(*text);
  } else {
    fields = {"attitude", "environment"};
  }
  // Read only together with `apply_to`; without a target there is no instrument to write under the
  // new name.
  std::optional<std::string> save_as;
  if (target)
    if (const auto text = json::find_str(arguments, "save_as")) save_as = std::string(*text);
  std::optional<std::string> instrument_name;
  if (const auto text = json::find_str(arguments, "name")) instrument_name = std::string(*text);

  if (impulse && !target) {
    return std::unexpected(ToolError::arg("apply_to",
                                          "an impulse environment names room-ir.wav, which lives in an instrument's "
                                          "folder: give apply_to (or use reverb fdn)"));
  }
  // The resolved instrument is not kept. This only refuses an unknown name early; fit() resolves
  // it again to describe the target to the worker.
  if (target) {
    if (auto resolved = ctx.library.resolve(*target, "apply_to"); !resolved)
      return std::unexpected(std::move(resolved.error()));
  }
  // With `save` false no character file is written, so existing ones are no conflict. A clash over
  // `save_as` is not looked for here; apply_to gets the same `overwrite` flag.
  if (save && !overwrite) {
    for (auto field : {vorn_dsp::chain::Field::Attitude, vorn_dsp::chain::Field::Environment}) {
      const std::string character = vorn_instrument::library::character_id(id, field);
      if (taken(ctx.library.character_path(character))) {
        return std::unexpected(
            ToolError::arg("id", "the library already has a character '" + character + "' (overwrite replaces it)"));
      }
    }
  }

  auto fitted = fit(ctx, arguments, id, true);
  if (!fitted) return std::unexpected(std::move(fitted.error()));
  const Value& answer = fitted->answer;
  const Value attitude = member(answer, "attitude");
  const Value environment = member(answer, "environment");
  // Each document is turned into text once, so the saved character and the one put into the
  // instrument are the same bytes.
  const std::string attitude_text = json::dump_pretty(attitude) + "\n";
  const std::string environment_text = json::dump_pretty(environment) + "\n";

  Value saved = Value::array();
  std::vector<std::string> saved_ids;
  Value warnings = Value::array();
  if (save) {
    // The attitude goes first, and the hint further down relies on that when it takes saved[0].
    // With an impulse environment the attitude is the only entry.
    for (const char* field : {"attitude", "environment"}) {
      const bool is_attitude = std::string_view(field) == "attitude";
      if (!is_attitude && impulse) {
        warnings.push_back(
            "the impulse environment was not saved as a standalone character (its room-ir.wav lives in the "
            "instrument's folder)");
        continue;
      }
      // No id is passed in; the one reported to the agent is the id that write_character returns.
      auto written = characters::write_character(ctx, is_attitude ? attitude_text : environment_text, field, overwrite);
      if (!written) return std::unexpected(std::move(written.error()));
      Value entry = Value::object();
      entry["id"] = written->id;
      entry["field"] = field;
      entry["path"] = written->path.string();
      saved.push_back(std::move(entry));
      saved_ids.push_back(written->id);
    }
  }

  Value applied = nullptr;
  if (target) {
    std::vector<library::MemoryFile> impulse_files;
    if (impulse) {
      // The file still lies in the job's folder, so it must be read before the guard is dropped
      // after this block.
      const fs::path file = fs::path(text_of(answer, "folder")) / "room-ir.wav";
      auto bytes = vorn_base::read_bounded(file, impulse_bytes);
      if (!bytes) return std::unexpected(ToolError::make(file.string() + ": " + bytes.error().cause()));
      impulse_files.push_back({"room-ir.wav", std::move(*bytes)});
    }
    // The instrument the next step starts from. With apply_to "piano" and save_as "my-piano", the
    // attitude step reads piano and writes my-piano; then `current` becomes my-piano and save_as
    // is cleared, so the environment is added to my-piano in place. Without that switch the second
    // step would start from piano again and lose the attitude.
    std::string current(*target);
    Value results = Value::array();
    for (const char* field : {"attitude", "environment"}) {
      if (std::find(fields.begin(), fields.end(), field) == fields.end()) continue;
      const bool is_attitude = std::string_view(field) == "attitude";
      const std::vector<library::MemoryFile> none;
      // The impulse file goes along only with the environment, the document that names it; the
      // attitude gets an empty list.
      auto result = characters::apply_to(ctx, current, is_attitude ? attitude_text : environment_text, false, save_as,
                                         instrument_name, overwrite, true,
                                         !is_attitude && impulse ? impulse_files : none);
      if (!result) return std::unexpected(std::move(result.error()));
      results.push_back(std::move(*result));
      if (save_as) {
        current = *save_as;
        save_as.reset();
      }
    }
    // `current` is now the save_as name if a copy was written, otherwise the apply_to name.
    applied = Value::object();
    applied["instrument"] = current;
    applied["results"] = std::move(results);
  }
  { Staged done = std::move(fitted->staged); }

  const Value report = member(answer, "fit");
  const std::vector<std::string> missing = could_not(report);
  const Value treatment = member(answer, "treatment");
  std::string reading;
  if (const auto text = json::find_str(treatment, "reading")) reading = "\n" + std::string(*text);
  // Two different lists are called left_out. The one inside `treatment` becomes this line; the one
  // at the top of the answer is added by left_out_line().
  std::string on_purpose;
  if (const Value* list = json::find_array(treatment, "left_out")) {
    std::vector<std::string> texts;
    for (const Value& entry : *list)
      if (const auto text = json::as_str(entry)) texts.emplace_back(*text);
    if (!texts.empty()) on_purpose = "\nNot matched on purpose: " + joined(texts, "; ") + ".";
  }
  std::string saved_part, hint;
  if (!saved_ids.empty()) {
    saved_part = "Saved " + joined(saved_ids, " and ") + ". ";
    // saved and saved_ids are filled together, so a non-empty saved_ids means there is a first
    // entry. The hint names that one character even when two were saved.
    const Value& first = saved[0];
    const std::string field(json::find_str(first, "field").value_or("attitude"));
    hint = "\n" + app_hint(text_of(member(answer, field), "name"), field == "attitude" ? "Attitude" : "Environment");
  }
  const std::string applied_part =
      target ? "Applied to '" + std::string(json::find_str(applied, "instrument").value_or("")) + "'." : "";
  std::string text = "Captured the character of the recording.\n" + character_line("attitude", attitude) + "\n" +
                     character_line("environment", environment) + reading + on_purpose + left_out_line(answer) + "\n" +
                     saved_part + applied_part + hint + "\n\n" + trimmed(text_of(answer, "fit_summary"));

  // `saved` and `applied` are moved into the output only now, because the text above reads from
  // both.
  Value out = Value::object();
  out["attitude"] = attitude;
  out["environment"] = environment;
  out["saved"] = std::move(saved);
  out["applied"] = std::move(applied);
  out["fit"] = report;
  out["could_not"] = strings(missing);
  out["treatment"] = treatment;
  out["left_out"] = member(answer, "left_out");
  out["warnings"] = std::move(warnings);
  out["analysis_summary"] = member(answer, "analysis_summary");
  out["guidance"] = member(answer, "guidance");
  return Output{std::move(text), std::nullopt, std::move(out)};
}

}  // namespace vorn_mcp::tools::capture
