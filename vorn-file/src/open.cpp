/*
 * Opens a document file and accepts it once its parts agree with one another: the expected kind,
 * the manifest, the document and the archive's entries. open_kind turns any of the three kinds
 * into a song-shaped document, so check_used can hold the manifest's assets against one set of
 * references. Cheap checks on names and lengths come before any asset is read. The resulting
 * SongFile keeps the archive, from which verify later streams the assets.
 */
#include "vorn-file/src/open.h"

#include <set>

#include "vorn-file/src/kinds/instrument.h"
#include "vorn-file/src/kinds/song.h"

namespace vorn_file::open {
namespace {

namespace json = vorn_base::json;
using manifest::Asset;
using manifest::Kind;
using manifest::Role;

std::unexpected<Error> refuse(std::string_view subject, std::string_view reason) {
  return std::unexpected(Error::refused(subject, reason));
}

// Shared by open_kind and verify, so a damaged asset reads the same whichever of them meets it.
constexpr std::string_view sha_damaged = "is damaged (its SHA-256 does not match)";

std::string definition_of(std::string_view id) { return "instruments/" + std::string(id) + "/definition.json"; }

bool lists(const manifest::Manifest& m, std::string_view path) {
  for (const Asset& asset : m.assets)
    if (asset.path == path) return true;
  return false;
}

}  // namespace

// Works on a song or on the song-shaped carrier of a kit or instrument. It asks whether each
// listed asset is referenced, not whether each reference has an asset, so a song may name things
// the file does not bring.
Result<> check_used(const manifest::Manifest& manifest, const json::Value& document) {
  const kinds::song::References refs = kinds::song::references(document);
  std::set<std::string> instrument_ids;
  for (const Asset& asset : manifest.assets) {
    const std::string id = asset.id.value_or("");
    bool used = false;
    switch (asset.role) {
      // Samples carry no id; the document refers to them by their digest.
      case Role::Sample:
        used = refs.samples.contains(asset.sha256);
        break;
      case Role::Instrument:
        used = refs.instruments.contains(id);
        instrument_ids.insert(id);
        break;
      case Role::Character:
        used = refs.characters.contains(id);
        break;
      case Role::Take:
      case Role::TakeNotes:
        used = refs.takes.contains(id);
        break;
    }
    if (!used) return refuse(asset.path, "is not used by the song");
  }
  // The ids come from the listed assets, not from the document: an instrument the song names but
  // the file brings nothing of needs no definition here.
  for (const std::string& id : instrument_ids)
    if (!lists(manifest, definition_of(id)))
      return refuse(definition_of(id), "is missing (an instrument needs its definition)");
  return {};
}

Result<SongFile> open_kind(std::unique_ptr<container::io::Source> source, Kind kind) {
  const manifest::KindInfo& k = manifest::info(kind);
  VORN_TRY(archive, container::read::Archive::open(std::move(source)));
  VORN_TRY(mimetype, archive.read("mimetype"));
  if (mimetype.bytes != k.mimetype)
    return refuse("mimetype", "does not say this is " + std::string(k.article) + " (" + std::string(k.mimetype) + ")");
  VORN_TRY(manifest_bytes, archive.read("manifest.json"));
  VORN_TRY(manifest, manifest::Manifest::read(manifest_bytes.bytes));
  if (manifest.kind != kind)
    return refuse("manifest.json", "names another kind of file (" + std::string(manifest::info(manifest.kind).word) + ")");
  VORN_TRY(document_bytes, archive.read(k.document));
  json::Value document;
  std::optional<kinds::kit::Kit> kit;
  switch (kind) {
    case Kind::Kit: {
      VORN_TRY(read, kinds::kit::read(document_bytes.bytes));
      for (const Asset& asset : manifest.assets)
        if (asset.role != Role::Sample) return refuse("manifest.json", "lists something other than the kit's samples");
      document = kinds::kit::carrier(read);
      kit = std::move(read);
      break;
    }
    case Kind::Instrument: {
      VORN_TRY(id, kinds::instrument::read(document_bytes.bytes));
      // The id is optional, so an asset without one differs from the document's id and is refused
      // too.
      for (const Asset& asset : manifest.assets)
        if (asset.role != Role::Instrument || asset.id != id)
          return refuse("manifest.json", "lists something other than its instrument's files");
      // check_used looks for definitions of instruments that have assets, so an empty asset list
      // would pass there. This check catches it.
      if (!lists(manifest, definition_of(id)))
        return refuse(definition_of(id), "is missing (an instrument needs its definition)");
      document = kinds::instrument::carrier(id);
      break;
    }
    case Kind::Song: {
      VORN_TRY(song, kinds::song::read(document_bytes.bytes));
      // A song without a readable version compares unequal to the manifest's number and is refused
      // as well.
      if (json::find_u64(song, "version") != manifest.version)
        return refuse("song.json", "is not the version its manifest names");
      document = std::move(song);
      break;
    }
  }
  // The keys are views into the manifest's own paths, so this map must not be used once the
  // manifest is moved into the result.
  std::map<std::string_view, std::uint64_t> listed;
  for (const Asset& asset : manifest.assets) listed.emplace(asset.path, asset.bytes);
  // First every entry must be listed with its length, then every listed asset must have an entry.
  // Both directions are needed for the two lists to agree.
  for (const container::read::Entry& entry : archive.entries()) {
    if (entry.name == "mimetype" || entry.name == "manifest.json" || entry.name == k.document) continue;
    const auto found = listed.find(entry.name);
    if (found == listed.end()) return refuse(entry.name, "is not listed in the manifest");
    if (found->second != entry.size) return refuse(entry.name, "is not the length the manifest gives");
  }
  for (const Asset& asset : manifest.assets)
    if (!archive.entry(asset.path)) return refuse(asset.path, "is listed in the manifest but missing");
  if (auto used = check_used(manifest, document); !used) return std::unexpected(used.error());
  // Added up before any of these assets is read, because all of them are then held in memory
  // together. Two of 40000000 bytes make 80000000, above the limit of 67108864, and are refused
  // though each alone would fit.
  std::uint64_t json_total = 0;
  for (const Asset& asset : manifest.assets)
    if (asset.path.ends_with(".json")) json_total += asset.bytes;
  if (json_total > json_assets_bytes) return refuse("archive", "holds more JSON documents than VORN reads");
  std::map<std::string, std::string> json_assets;
  for (const Asset& asset : manifest.assets) {
    if (!asset.path.ends_with(".json")) continue;
    VORN_TRY(read, archive.read(asset.path));
    if (read.sha256 != asset.sha256) return refuse(asset.path, sha_damaged);
    json_assets.emplace(asset.path, std::move(read.bytes));
  }
  return SongFile{std::move(archive), std::move(manifest), std::move(document), std::move(kit), std::move(json_assets)};
}

// Covers the JSON assets again along with takes and samples. The first mismatch or read error ends
// it; a file without assets gives 0.
Result<std::size_t> SongFile::verify() {
  container::io::DiscardSink sink;
  for (const Asset& asset : manifest.assets) {
    VORN_TRY(sha256, archive.copy(asset.path, sink));
    if (sha256 != asset.sha256) return refuse(asset.path, sha_damaged);
  }
  return manifest.assets.size();
}

std::optional<std::string> instrument_id(const json::Value& document) {
  const json::Value* list = json::find_array(document, "instruments");
  if (!list || list->empty()) return std::nullopt;
  const auto first = json::as_str((*list)[0]);
  if (!first) return std::nullopt;
  return std::string(*first);
}

}  // namespace vorn_file::open
