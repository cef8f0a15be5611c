/*
 * Finds characters by id and lists them, drawing on the shipped set and on the JSON files in the
 * library's characters folder. A lookup tries the shipped set first and reports its source with
 * the text. The listing puts shipped records first and keeps unreadable or rejected files as
 * invalid records, so one bad file does not hide the others.
 */
#include <algorithm>

#include "base/src/unicode.h"
#include "instrument/src/chain/character.h"
#include "mcp/src/library/info.h"
#include "mcp/src/library/library.h"

namespace vorn_mcp::library {

fs::path Library::character_path(std::string_view id) const { return characters_ / (std::string(id) + ".json"); }

Result<std::pair<std::string, Source>> Library::character(std::string_view id, std::string_view argument) const {
  if (auto shipped = vorn_instrument::chain::character(id)) return std::pair{std::string(*shipped), Source::Shipped};
  // Checked before the path is built, because the id becomes part of a file name.
  if (!seam().valid_id(id)) return std::unexpected(ToolError::arg(argument, "'" + std::string(id) + "' is not a character id"));
  auto text = read_text(character_path(id));
  if (!text) return std::unexpected(std::move(text.error()));
  // read_text has two layers: an outer error for a failed read, and an empty optional for no file,
  // which becomes an argument error here.
  if (!*text) {
    return std::unexpected(ToolError::arg(
        argument, "no character '" + std::string(id) + "' (shipped or in " + characters_.string() + ")"));
  }
  return std::pair{std::move(**text), Source::Library};
}

std::vector<Value> Library::list_characters() const {
  std::vector<Value> records;
  for (const std::string_view id : vorn_instrument::chain::character_ids()) {
    records.push_back(character_info(*vorn_instrument::chain::character(id), "shipped"));
  }
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms do not throw. A folder that cannot be opened gives no names, and a
  // failure midway keeps those found so far.
  for (fs::directory_iterator it(characters_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = vorn_base::unicode::lossy_text(it->path().filename().native());
    if (!vorn_instrument::library::hidden_file(name) && name.ends_with(".json")) names.push_back(std::move(name));
  }
  // Directory order is unspecified, so sorting keeps the listing stable between calls.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string id = name;
    while (id.ends_with(".json")) id.resize(id.size() - 5);
    auto invalid = [&](Value problem) {
      Value record = Value::object();
      record["id"] = id;
      record["origin"] = "library";
      record["status"] = "invalid";
      record["problem"] = std::move(problem);
      records.push_back(std::move(record));
    };
    auto text = read_text(characters_ / name);
    if (!text) {
      invalid(text.error().body());
      continue;
    }
    if (!*text) continue;  // gone since the listing
    if (auto issue = seam().check_character(name, **text)) {
      Value problem = Value::object();
      problem["message"] = issue->message;
      problem["path"] = issue->path ? Value(*issue->path) : Value(nullptr);
      problem["in"] = issue->file;
      invalid(std::move(problem));
      continue;
    }
    records.push_back(character_info(**text, "library"));
  }
  return records;
}

// Returns the attitude text, then the environment text. A result that is neither a rejection nor
// text leaves its slot empty, and the first rejection ends the call.
Result<std::pair<std::optional<std::string>, std::optional<std::string>>> Library::folder_characters(
    const fs::path& folder) const {
  std::optional<std::string> texts[2];
  const char* names[] = {"attitude.json", "environment.json"};
  for (int i = 0; i < 2; ++i) {
    auto read = seam().read_json(folder, names[i]);
    if (auto* rejected = std::get_if<Rejection>(&read)) return std::unexpected(refusal(*rejected));
    if (auto* text = std::get_if<std::string>(&read)) texts[i] = std::move(*text);
  }
  return std::pair{std::move(texts[0]), std::move(texts[1])};
}

}  // namespace vorn_mcp::library
