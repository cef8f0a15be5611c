// The inventory file of a snapshot, written and read.
#include <string>

#include "base/src/json.h"
#include "base/src/unicode.h"
#include "desktop/src/update/backup/backup.h"

namespace vorn_desktop::update::backup {

namespace json = vorn_base::json;

// Compares component by component, so a folder's contents sort directly after the folder itself.
// Plain string order would put "a.b" before "a/b", because '.' is a lower byte than '/'; here the
// first components are "a.b" and "a", and "a" is less, so "a/b" comes first. Equal paths run out
// together and give false, as an ordered map's comparison must.
bool PathOrder::operator()(const std::string& a, const std::string& b) const {
  const auto next = [](std::string_view& rest, bool& more) {
    const std::size_t slash = rest.find('/');
    const std::string_view component = rest.substr(0, slash);
    // `more` turns false only with the last component, so "a/" still yields "a" and then an empty
    // component.
    if (slash == std::string_view::npos) {
      rest = {};
      more = false;
    } else {
      rest.remove_prefix(slash + 1);
    }
    return component;
  };
  std::string_view ra(a), rb(b);
  bool ma = true, mb = true;
  while (ma && mb) {
    const std::string_view ca = next(ra, ma), cb = next(rb, mb);
    // char_traits<char> compares as unsigned bytes.
    if (ca != cb) return ca < cb;
  }
  // A path comes before every path that continues it.
  return !ma && mb;
}

// Builds the JSON by hand in the order the entries are held. A directory becomes the string
// "Directory", a file an object such as {"File":{"bytes":3,"sha256":"..."}}.
vorn_base::Result<std::string> write_manifest(const Manifest& manifest) {
  std::string out = "{\"schema\":" + std::to_string(manifest.schema) +
                    ",\"createdMs\":" + std::to_string(manifest.created_ms) + ",\"reader\":";
  json::append_quoted(out, manifest.reader);
  out += ",\"entries\":{";
  bool first = true;
  for (const auto& [path, entry] : manifest.entries) {
    // File names on disk can be arbitrary bytes, but JSON text has to be UTF-8. One bad path fails
    // the whole manifest, so no entry is dropped silently.
    if (!vorn_base::unicode::is_valid_utf8(path)) return std::unexpected(std::string(text::bad_utf8));
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, path);
    out += ':';
    if (std::holds_alternative<Directory>(entry)) {
      out += "\"Directory\"";
    } else {
      const File& file = std::get<File>(entry);
      out += "{\"File\":{\"bytes\":" + std::to_string(file.bytes) + ",\"sha256\":";
      json::append_quoted(out, file.sha256);
      out += "}}";
    }
  }
  out += "}}";
  return out;
}

namespace {

vorn_base::Result<const json::Value*> member(const json::Value& object, std::string_view key) {
  const json::Value* found = json::find(object, key);
  if (found == nullptr) return std::unexpected("missing field `" + std::string(key) + "`");
  return found;
}

std::unexpected<std::string> invalid(std::string_view what) { return std::unexpected(std::string(what)); }

}  // namespace

// Checks the fields one after another and reports the first that fails. Members it does not know
// are ignored.
vorn_base::Result<Manifest> read_manifest(std::string_view text) {
  // Paths may repeat (the later wins), so repeats are kept and refused
  // object by object everywhere else.
  auto parsed = json::parse(text, json::Repeats::keep);
  if (!parsed) return std::unexpected(parsed.error());
  const json::Value& top = *parsed;
  if (!top.is_object()) return invalid("the inventory is not an object");
  if (json::repeats_a_key(top)) return invalid("a key is given twice");
  Manifest m;
  VORN_TRY(schema_value, member(top, "schema"));
  const auto schema_number = json::as_u64(*schema_value);
  // The range is tested before the cast, which would otherwise turn 4294967297 into 1.
  if (!schema_number || *schema_number > 0xFFFFFFFFu) return invalid("`schema` is not a 32-bit count");
  m.schema = static_cast<std::uint32_t>(*schema_number);
  VORN_TRY(created, member(top, "createdMs"));
  const auto created_ms = json::as_u64(*created);
  if (!created_ms) return invalid("`createdMs` is not a count");
  m.created_ms = *created_ms;
  VORN_TRY(reader, member(top, "reader"));
  const auto reader_text = json::as_str(*reader);
  if (!reader_text) return invalid("`reader` is not a string");
  m.reader = std::string(*reader_text);
  VORN_TRY(entries, member(top, "entries"));
  if (!entries->is_object()) return invalid("`entries` is not an object");
  for (const auto& [path, value] : entries->items()) {
    if (value.is_string() && value.get<std::string>() == "Directory") {
      // Assigning through the index lets a later repeat replace the earlier entry, even one of the
      // other kind.
      m.entries[path] = Directory{};
      continue;
    }
    // The lookup of "File" is tested here because the next statement dereferences it.
    if (!value.is_object() || value.size() != 1 || json::find(value, "File") == nullptr)
      return invalid("an entry is neither \"Directory\" nor a file");
    const json::Value& file = *json::find(value, "File");
    if (!file.is_object() || json::repeats_a_key(file)) return invalid("a file entry is malformed");
    VORN_TRY(bytes_value, member(file, "bytes"));
    VORN_TRY(digest_value, member(file, "sha256"));
    // The digest may be any string at this point; verify_bundle tests it by comparing with digests
    // it computes itself.
    const auto bytes = json::as_u64(*bytes_value);
    const auto digest = json::as_str(*digest_value);
    if (!bytes || !digest) return invalid("a file entry is malformed");
    m.entries[path] = File{*bytes, std::string(*digest)};
  }
  return m;
}

}  // namespace vorn_desktop::update::backup
