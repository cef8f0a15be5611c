/*
 * Reads and writes the manifest that states a file's kind, its document's format version and its
 * assets. Manifest::read works from the outside in: file format, kind, document version, then each
 * asset alone through read_asset and fits_role, and last the whole list through check_assets,
 * which finds clashes a single asset can't show. to_json writes a Manifest back without checking
 * it. Structural errors refuse the manifest, while a bad title or app name is just cleaned or left
 * empty.
 */
#include "vorn-file/src/manifest.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <set>

#include "base/src/unicode.h"
#include "core/src/drum_machine/kit.h"
#include "core/src/loop_format/sanitize.h"
#include "core/src/loop_format/sound.h"
#include "instrument/src/library/paths.h"
#include "instrument/src/set/ids.h"
#include "vorn-file/src/limits.h"

namespace vorn_file::manifest {
namespace {

namespace json = vorn_base::json;

// info picks a row by the number of the Kind, so the rows must stay in the order of that enum.
// Manifest::read finds its row by the word instead and takes the document name, format and newest
// version from it.
constexpr std::array<KindInfo, 3> kind_table{{
    {Kind::Song, "song", "song.json", "vorn.song", 8, "application/vnd.vorn.song", "a song"},
    {Kind::Instrument, "instrument", "instrument.json", "vorn.instrument-file", 1, "application/vnd.vorn.instrument",
     "an instrument"},
    {Kind::Kit, "kit", "kit.json", "vorn.kit-file", 1, "application/vnd.vorn.kit", "a drum kit"},
}};

// The order is that of Role: role_text indexes with the enum, and read_asset turns the position
// found here back into a Role.
constexpr std::array<std::string_view, 5> role_texts{"take", "take-notes", "sample", "instrument", "character"};

std::unexpected<Error> refuse(std::string_view reason) { return std::unexpected(Error::refused("manifest.json", reason)); }

std::string_view text_of(const json::Value& object, std::string_view key) {
  return json::find_str(object, key).value_or(std::string_view());
}

bool is_cut(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || vorn_base::unicode::is_white_space(c); }

std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n)
    if (!vorn_base::unicode::next_scalar(text, at)) ++at;
  return std::string(text.substr(0, at));
}

// The title goes through this as well as the app fields. An absent or non-text member gives an
// empty string, not an error.
std::string app_rule(const json::Value* value, std::size_t count) {
  const std::string_view text = value ? json::as_str(*value).value_or(std::string_view()) : std::string_view();
  return first_chars(clean_title(text), count);
}

bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Needs path, sha256 and id filled in, since it compares them with each other. For notes it looks
// at id, folder and ending alone; whether their take exists is settled in check_assets, once all
// takes are known.
bool fits_role(const Asset& asset) {
  using vorn_core::loop_format::valid_audio_id;
  // Without an id only a sample fits, and its path must be spelled from its own hash. A sample
  // that does carry an id is refused in the switch below.
  if (!asset.id) return asset.role == Role::Sample && asset.path == "samples/" + asset.sha256 + ".wav";
  const std::string& id = *asset.id;
  switch (asset.role) {
    case Role::Take:
      return valid_audio_id(id) && take_stem(asset).has_value();
    case Role::TakeNotes:
      return valid_audio_id(id) && asset.path.starts_with("audio/") && asset.path.ends_with(".json");
    case Role::Sample:
      return false;
    case Role::Instrument: {
      if (!vorn_instrument::set::valid_id(id)) return false;
      const auto file = asset.instrument_file();
      return file && vorn_instrument::library::plain_path(*file) && (file->ends_with(".json") || limits::is_wav(*file));
    }
    case Role::Character:
      return vorn_core::loop_format::valid_character_id(id) && asset.path == "characters/" + id + ".json";
  }
  return false;
}

}  // namespace

std::span<const KindInfo> kinds() noexcept { return kind_table; }
const KindInfo& info(Kind kind) noexcept { return kind_table[static_cast<std::size_t>(kind)]; }
std::string_view role_text(Role role) noexcept { return role_texts[static_cast<std::size_t>(role)]; }

// For the id "abc", "instruments/abc/x/y.wav" gives "x/y.wav". The closing slash in head keeps
// "instruments/abcd/y.wav" from matching.
std::optional<std::string> Asset::instrument_file() const {
  if (!id) return std::nullopt;
  const std::string head = "instruments/" + *id + "/";
  if (!path.starts_with(head)) return std::nullopt;
  return path.substr(head.size());
}

// With the prefix "vorn.song", both "vorn.song/8" and "vorn.song/+8" give 8. "vorn.song-x/1",
// "vorn.song/" and "vorn.song/8a" give nothing, and so does a number too large for 64 bits.
std::optional<std::uint64_t> version_of(std::string_view text, std::string_view prefix) {
  if (!text.starts_with(prefix) || text.substr(prefix.size(), 1) != "/") return std::nullopt;
  std::string_view rest = text.substr(prefix.size() + 1);
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (!digits(rest)) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return n;
}

// Control characters and white space collapse, so "  A   B " becomes "A B". Such a run just sets
// gap, and the space is written when the next kept character arrives, which drops runs at both
// ends.
std::string clean_title(std::string_view text) {
  std::string out;
  bool gap = false;
  std::size_t chars = 0;
  for (std::size_t at = 0; at < text.size() && chars < title_chars;) {
    const std::size_t from = at;
    const auto c = vorn_base::unicode::next_scalar(text, at);
    if (!c) ++at;  // a malformed byte stays as it is
    if (c && is_cut(*c)) {
      gap = !out.empty();
      continue;
    }
    if (gap) {
      out.push_back(' ');
      gap = false;
      // The joining space counts toward title_chars too, so the limit has to be tested again
      // before the character itself is added.
      if (++chars == title_chars) break;
    }
    out.append(text.substr(from, at - from));
    ++chars;
  }
  return out;
}

// The stem is the file name without its ending: "audio/" is 6 bytes and ".wav" is 4, hence the 10.
// It must be the asset's hash, optionally followed by "-" and one to four digits, so "-12" passes
// and "-12345" does not.
std::optional<std::string> take_stem(const Asset& asset) {
  const std::string_view path = asset.path;
  if (path.size() < 10 || !path.starts_with("audio/") || !path.ends_with(".wav")) return std::nullopt;
  const std::string_view stem = path.substr(6, path.size() - 10);
  if (!stem.starts_with(asset.sha256)) return std::nullopt;
  const std::string_view suffix = stem.substr(asset.sha256.size());
  if (!suffix.empty() && !(suffix.front() == '-' && suffix.size() >= 2 && suffix.size() <= 5 && digits(suffix.substr(1))))
    return std::nullopt;
  return std::string(stem);
}

Result<Asset> read_asset(const json::Value& value) {
  Asset asset;
  asset.path = std::string(text_of(value, "path"));
  auto refuse_asset = [&](std::string_view why) { return refuse("lists '" + asset.path + "', which " + std::string(why)); };
  if (!limits::cap(asset.path)) return refuse_asset("is not a name a VORN file holds");
  const std::string_view role = text_of(value, "role");
  const auto known = std::find(role_texts.begin(), role_texts.end(), role);
  if (json::find_str(value, "role") == std::nullopt || known == role_texts.end()) return refuse_asset("has no known role");
  asset.role = static_cast<Role>(known - role_texts.begin());
  const auto sha = json::find_str(value, "sha256");
  if (!sha || !vorn_core::drum_machine::valid_sample_hash(*sha)) return refuse_asset("has no SHA-256");
  asset.sha256 = std::string(*sha);
  const json::Value* bytes = json::find(value, "bytes");
  if (!bytes || !json::is_integer(*bytes) || !json::as_u64(*bytes)) return refuse_asset("has no length");
  asset.bytes = *json::as_u64(*bytes);
  // An id that isn't text is treated as absent, so just a sample could still pass fits_role.
  if (const auto id = json::find_str(value, "id")) asset.id = std::string(*id);
  if (!fits_role(asset)) return refuse_asset("does not fit its role (" + std::string(role) + ")");
  return asset;
}

// Two passes are needed because "audio/h.json" sorts before "audio/h.wav": notes come up before
// their take, so stems must be complete before any notes are looked up.
Result<> check_assets(std::span<const Asset> sorted) {
  std::set<std::string> seen;
  std::map<std::string, std::string, std::less<>> stems;
  for (const Asset& asset : sorted) {
    // Compares lowered names, so "audio/A.wav" and "audio/a.wav" count as one entry.
    if (!seen.insert(limits::lower_ascii(asset.path)).second) return refuse("lists '" + asset.path + "' twice");
    if (asset.role != Role::Take) continue;
    if (!stems.emplace(asset.id.value_or(""), take_stem(asset).value_or("")).second)
      return refuse("lists take '" + asset.id.value_or("") + "' twice");
  }
  for (const Asset& asset : sorted) {
    if (asset.role != Role::TakeNotes) continue;
    const auto take = stems.find(asset.id.value_or(""));
    if (take == stems.end() || asset.path != "audio/" + take->second + ".json")
      return refuse("lists '" + asset.path + "' for a take it does not hold");
  }
  return {};
}

Result<Manifest> Manifest::read(std::string_view bytes) {
  auto parsed = json::parse(bytes);
  if (!parsed) return refuse("is not valid JSON (" + parsed.error() + ")");
  const json::Value& root = *parsed;
  const auto format = version_of(text_of(root, "format"), file_format);
  if (!format) return refuse("is not a VORN file manifest");
  if (*format > file_version) return std::unexpected(Error::newer("file"));
  const std::string_view word = text_of(root, "kind");
  const auto kind = std::find_if(kind_table.begin(), kind_table.end(), [&](const KindInfo& k) { return k.word == word; });
  if (kind == kind_table.end()) return refuse("names a kind of file this VORN cannot open ('" + std::string(word) + "')");
  if (json::find_str(root, "document") != kind->document)
    return refuse("must name " + std::string(kind->document) + " as its document");
  const auto version = version_of(text_of(root, "documentFormat"), kind->format);
  if (!version || *version < 1) return refuse("does not say its document's format");
  if (*version > kind->newest) return std::unexpected(Error::newer(kind->word));
  Manifest manifest;
  manifest.kind = kind->kind;
  manifest.version = *version;
  const json::Value* app = json::find_object(root, "app");
  manifest.app.name = app_rule(app ? json::find(*app, "name") : nullptr, app_chars);
  manifest.app.version = app_rule(app ? json::find(*app, "version") : nullptr, app_chars);
  const json::Value* assets = json::find_array(root, "assets");
  if (!assets) return refuse("has no asset list");
  // Tested before reserve, so a manifest can't claim space for more than 4096 assets.
  if (assets->size() > limits::max_entries) return refuse("lists too many assets");
  manifest.assets.reserve(assets->size());
  for (const json::Value& element : *assets) {
    VORN_TRY(asset, read_asset(element));
    manifest.assets.push_back(std::move(asset));
  }
  std::stable_sort(manifest.assets.begin(), manifest.assets.end(),
                   [](const Asset& a, const Asset& b) { return a.path < b.path; });
  if (auto ok = check_assets(manifest.assets); !ok) return std::unexpected(ok.error());
  manifest.title = app_rule(json::find(root, "title"), title_chars);
  return manifest;
}

std::string Manifest::to_json() const {
  const KindInfo& k = info(kind);
  json::Value root = json::Value::object();
  // Writes the current file_version even for a manifest read from an older one, while
  // documentFormat keeps the version the manifest holds.
  root["format"] = std::string(file_format) + "/" + std::to_string(file_version);
  root["kind"] = std::string(k.word);
  root["document"] = std::string(k.document);
  root["documentFormat"] = std::string(k.format) + "/" + std::to_string(version);
  json::Value app_value = json::Value::object();
  app_value["name"] = app.name;
  app_value["version"] = app.version;
  root["app"] = std::move(app_value);
  root["title"] = title;
  json::Value list = json::Value::array();
  for (const Asset& asset : assets) {
    json::Value item = json::Value::object();
    item["path"] = asset.path;
    item["role"] = std::string(role_text(asset.role));
    // Left out when there is none: even an empty id would make read_asset refuse a sample.
    if (asset.id) item["id"] = *asset.id;
    item["sha256"] = asset.sha256;
    item["bytes"] = asset.bytes;
    list.push_back(std::move(item));
  }
  root["assets"] = std::move(list);
  return json::dump_pretty(root) + "\n";
}

}  // namespace vorn_file::manifest
