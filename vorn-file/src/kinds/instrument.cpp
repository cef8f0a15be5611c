/*
 * Builds and reads the small JSON record that names an instrument, and wraps an id in a song-like
 * record. read undoes document and hands back just the id, after checking format, version and id
 * in that order, so a newer record is reported as newer before its id is judged.
 */
#include "vorn-file/src/kinds/instrument.h"

#include "instrument/src/set/ids.h"

namespace vorn_file::kinds::instrument {
namespace {

namespace json = vorn_base::json;

std::unexpected<Error> refuse(std::string_view reason) {
  return std::unexpected(Error::refused("instrument.json", reason));
}

}  // namespace

json::Value document(std::string_view id) {
  json::Value out = json::Value::object();
  out["format"] = std::string(format);
  out["version"] = version;
  out["id"] = std::string(id);
  return out;
}

// An id "x" gives instruments ["x"], the array where the song's references collects instrument
// ids; length and layers are empty fillers.
json::Value carrier(std::string_view id) {
  json::Value out = json::Value::object();
  out["version"] = 8;
  out["length"] = 0;
  out["layers"] = json::Value::array();
  json::Value list = json::Value::array();
  list.push_back(std::string(id));
  out["instruments"] = std::move(list);
  return out;
}

Result<std::string> read(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return refuse("is not valid JSON (" + parsed.error() + ")");
  const json::Value& root = *parsed;
  if (json::find_str(root, "format") != format) return refuse("is not an instrument file's document");
  const json::Value* v = json::find(root, "version");
  if (!v || !json::is_integer(*v) || !json::as_u64(*v)) return refuse("does not say its version");
  if (*json::as_u64(*v) > version) return std::unexpected(Error::newer("instrument"));
  // A missing id, or one that isn't text, is judged as an empty string.
  const std::string_view id = json::find_str(root, "id").value_or(std::string_view());
  if (!vorn_instrument::set::valid_id(id)) return refuse("does not name a valid instrument id");
  return std::string(id);
}

}  // namespace vorn_file::kinds::instrument
