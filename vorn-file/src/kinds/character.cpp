/*
 * Turns the bytes of a character document into checked JSON and stores it in a library folder
 * under an id that does not clash. import calls read first, then walks the candidate ids, where
 * each one ends in a reused file, a new file, the next candidate or an error. The compiled
 * character serves just as a test; what is compared and written is the JSON value.
 */
#include "vorn-file/src/kinds/character.h"

#include "base/src/bounded_read.h"
#include "core/src/loop_format/sound.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/library/check.h"
#include "vorn-file/src/import/naming.h"
#include "vorn-file/src/kinds/chain.h"
#include "vorn-file/src/manifest.h"

namespace vorn_file::kinds::character {
namespace {

namespace json = vorn_base::json;

constexpr std::string_view format_name = "vorn.character/1";

std::string text_member(const json::Value& value, std::string_view key) {
  return std::string(json::find_str(value, key).value_or(""));
}

}  // namespace

std::expected<json::Value, std::string> read(std::string_view bytes) {
  if (bytes.size() > max_bytes) return std::unexpected("This file is too large to be a character.");
  auto value = json::parse(bytes);
  if (!value) return std::unexpected("This file isn't a character (it isn't readable JSON).");
  const auto format = json::find_str(*value, "format");
  const auto version = format ? manifest::version_of(*format, "vorn.character") : std::nullopt;
  if (!version) return std::unexpected("This file isn't a character.");
  // Versions 0 and 1 go on. "vorn.character/2" gets the update message, while a format without a
  // readable version was already refused as no character at all.
  if (*version >= 2) return std::unexpected("This character was made with a newer VORN. Update VORN to import it.");
  if (!vorn_core::loop_format::valid_character_id(text_member(*value, "id")))
    return std::unexpected("This character's id isn't one VORN can use.");
  // Versions 0 and 1 are one format; the compiler knows it by one name.
  (*value)["format"] = std::string(format_name);
  auto compiled = vorn_instrument::chain::compile_character_value(*value);
  if (!compiled) return std::unexpected("This character can't be used: " + compiled.error().text());
  return std::move(*value);
}

std::expected<ImportedCharacter, std::string> import(std::string_view bytes, const std::filesystem::path& folder) {
  auto value = read(bytes);
  if (!value) return std::unexpected(std::move(value.error()));
  const std::string id = text_member(*value, "id");
  const std::string name = text_member(*value, "name");
  const std::string field = text_member(*value, "field");
  for (const std::string& candidate : import::plan::library_candidates(id)) {
    if (!import::plan::character_name_free(candidate)) continue;
    // The stored file carries its own candidate id, so the comparison needs a copy with that id.
    // Parsed values are compared rather than text, so a difference in layout alone does not
    // matter.
    json::Value copy = *value;
    copy["id"] = candidate;
    const std::filesystem::path target = folder / (candidate + ".json");
    // A target that can't be read, whether absent or over the limit, falls through to the write;
    // if it does exist, the create-only write reports that and the loop tries the next id.
    if (auto stored = vorn_base::read_bounded(target, max_bytes, vorn_base::Links::follow)) {
      auto parsed = json::parse(*stored);
      if (parsed && json::same(*parsed, copy)) return ImportedCharacter{candidate, name, field, true};
      continue;
    }
    const std::string out = json::dump_pretty(copy) + "\n";
    // Checks the very text about to be written, under its final file name, because the id may have
    // changed since read compiled it.
    auto checked = vorn_instrument::library::check::check_character(candidate + ".json", out);
    if (!checked) return std::unexpected("This character can't be used: " + checked.error().text());
    auto written = chain::write_new(target, out);
    if (written) return ImportedCharacter{candidate, name, field, false};
    if (vorn_base::already_exists(written.error())) continue;
    return std::unexpected("The character couldn't be added to your library (" + written.error().description() + ").");
  }
  return std::unexpected("You have too many characters with this id already.");
}

}  // namespace vorn_file::kinds::character
