/*
 * Builds a document file in two passes over the data folder. The three pack functions each supply
 * a song-shaped document to gather, which resolves its references through the store and fills one
 * Gathered with assets, missing keys and left-out keys. manifest_of then describes those assets,
 * and write_all streams them behind the fixed entries. An absent or failing asset is recorded and
 * packing goes on, while a store error ends it; pack_instrument is stricter and refuses when its
 * instrument did not make it.
 */
#include "vorn-file/src/pack.h"

#include "core/src/drum_machine/kit.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/set/ids.h"
#include "vorn-file/src/container/write.h"
#include "vorn-file/src/hash.h"
#include "vorn-file/src/kinds/instrument.h"
#include "vorn-file/src/kinds/song.h"
#include "vorn-file/src/limits.h"
#include "vorn-file/src/validate.h"

namespace vorn_file::pack {
namespace {

namespace json = vorn_base::json;
using manifest::Role;
namespace write = container::write;

// Stock ids need no files in the data folder, so gather_instrument does not report them as
// missing.
bool stock_instrument(std::string_view id) {
  return vorn_instrument::set::is_builtin(id) || vorn_instrument::suite::suite(id) ||
         vorn_instrument::signature(id);
}

bool shipped_character(std::string_view id) {
  return vorn_instrument::chain::character(id) || vorn_instrument::is_signature_id(id);
}

struct Found {
  store::Place place;
  Measurement measurement;
};

// The measured file of a place; its key goes to `missing` when there is no
// file, or the reference cannot name one.
Result<std::optional<Found>> present(std::optional<store::Place> place, std::string key, store::Store& store,
                                     Gathered& g) {
  if (place) {
    // A file that exists but cannot be read ends the packing with its error; it is not counted as
    // missing.
    VORN_TRY(measured, measure(store, *place));
    if (measured) return std::optional<Found>(Found{std::move(*place), std::move(*measured)});
  }
  g.missing.push_back(std::move(key));
  return std::optional<Found>();
}

// The entry is named after the content's digest, while the take's own id travels in the manifest.
// The key for a missing take uses the id, since there is no content to hash.
Result<> gather_take(const std::string& id, store::Store& store, Gathered& g) {
  VORN_TRY(found, present(store::Place::take(id), "audio/" + id + ".wav", store, g));
  if (!found) return {};
  const Measurement* measured = &found->measurement;
  std::string stem = measured->sha256;
  // Takes with equal content would share one path, and add would replace the first by the second.
  // The first gets "audio/S.wav", the next "audio/S-2.wav", then "audio/S-3.wav", S being the
  // digest.
  for (int n = 2; g.assets.contains("audio/" + stem + ".wav"); ++n) stem = measured->sha256 + "-" + std::to_string(n);
  g.add("audio/" + stem + ".wav", Role::Take, id, found->place, *measured);
  const auto notes = store::Place::take_notes(id);
  VORN_TRY(notes_measured, measure(store, *notes));
  // Notes use the stem chosen for their take, suffix included, so the pair stays recognisable. A
  // take without notes is normal and leaves nothing in the missing list.
  if (notes_measured) g.add("audio/" + stem + ".json", Role::TakeNotes, id, *notes, *notes_measured);
  return {};
}

Result<> gather_sample(const std::string& name, store::Store& store, Gathered& g) {
  const std::string key = "audio/samples/" + name + ".wav";
  VORN_TRY(found, present(store::Place::sample(name), key, store, g));
  if (!found) return {};
  const Measurement* measured = &found->measurement;
  // A sample's name is its digest, so a file whose content gives another digest is not the sample
  // the document means and stays out. The reported key is the data folder's "audio/samples/" path,
  // whereas the entry goes under "samples/".
  if (measured->sha256 == name)
    g.add("samples/" + name + ".wav", Role::Sample, std::nullopt, found->place, *measured);
  else
    g.left_out.push_back(key);
  return {};
}

// An instrument travels whole or not at all: one failed check leaves out its entire folder. A
// folder in the library is used even when the id is also a stock one.
Result<> gather_instrument(const std::string& id, store::Store& store, Gathered& g) {
  const std::string key = "instruments/" + id;
  VORN_TRY(files, store.instrument_files(id));
  if (!files) {
    if (!stock_instrument(id)) g.missing.push_back(key);
    return {};
  }
  // Gives the check each file it asks for by name. A name that cannot be a place counts as no
  // file, and the size cap bounds what is held in memory.
  const validate::Reader reader = [&](std::string_view name) -> Result<std::optional<std::string>> {
    auto place = store::Place::instrument(id, name);
    if (!place) return std::optional<std::string>();
    return store::read_all(store, *place, instrument_file_bytes);
  };
  if (!validate::instrument(id, reader)) {
    g.left_out.push_back(key);
    return {};
  }
  for (const std::string& file : *files) {
    auto place = store::Place::instrument(id, file);
    if (!place) continue;
    VORN_TRY(measured, measure(store, *place));
    // A file that vanished after the listing is passed over.
    if (measured) g.add(key + "/" + file, Role::Instrument, id, *place, *measured);
  }
  return {};
}

Result<> gather_character(const std::string& id, store::Store& store, Gathered& g) {
  const std::string key = "characters/" + id + ".json";
  auto place = store::Place::character(id);
  if (!place) {
    g.missing.push_back(key);
    return {};
  }
  VORN_TRY(bytes, store::read_all(store, *place, character_bytes));
  if (!bytes) {
    if (!shipped_character(id)) g.missing.push_back(key);
    return {};
  }
  // The check runs on the very bytes hashed below, so the digest in the manifest belongs to the
  // content that passed.
  if (!validate::character(id, *bytes)) {
    g.left_out.push_back(key);
    return {};
  }
  g.add(key, Role::Character, id, *place, {hash::sha256(*bytes), bytes->size(), write::crc32(*bytes)});
  return {};
}

manifest::Manifest manifest_of(const Gathered& g, const About& about, manifest::Kind kind, std::uint64_t version) {
  manifest::Manifest m;
  m.app = {"VORN", manifest::clean_title(about.app_version)};
  m.title = manifest::clean_title(about.title);
  // The map iterates in path order, which gives the manifest its sorted asset list without a
  // separate sort.
  for (const auto& [path, a] : g.assets) m.assets.push_back(a.asset);
  m.version = version;
  m.kind = kind;
  return m;
}

// The entry's bytes read again from the data folder when the writer gets to it.
write::Open opener(store::Store& store, const store::Place& place) {
  // The place is copied into the closure but the store is held by reference, so the store must
  // outlive the write. A file deleted since it was measured turns into the failure "is gone".
  return [&store, place]() -> std::expected<std::unique_ptr<container::io::Reader>, container::io::Failure> {
    auto reader = store.open(place);
    if (!reader) return std::unexpected(reader.error().text());
    if (!*reader) return std::unexpected("is gone");
    return std::move(**reader);
  };
}

Result<Packed> write_all(Gathered gathered, manifest::Manifest m, std::string document, store::Store& store,
                         container::io::Sink& out) {
  const manifest::KindInfo& kind = manifest::info(m.kind);
  std::vector<write::Item> items;
  // Room for the assets and the three fixed entries: 5 assets make 8 items.
  items.reserve(gathered.assets.size() + 3);
  items.push_back({"mimetype", std::string(kind.mimetype)});
  items.push_back({"manifest.json", m.to_json()});
  items.push_back({std::string(kind.document), std::move(document)});
  // Length and checksum were measured in the first pass, so the writer knows them before it opens
  // the file.
  for (const auto& [path, a] : gathered.assets)
    items.push_back({path, write::Stream{a.asset.bytes, a.crc, opener(store, a.place)}});
  VORN_TRY(written, write::write(out, items));
  return Packed{std::move(m), std::move(gathered.left_out), std::move(gathered.missing), written};
}

}  // namespace

// A path already present is replaced, so callers must choose a free one if both assets are to
// survive, as gather_take does.
void Gathered::add(const std::string& path, Role role, std::optional<std::string> id, const store::Place& place,
                   const Measurement& measurement) {
  assets.insert_or_assign(path, GatheredAsset{{path, measurement.sha256, std::move(id), measurement.bytes, role},
                                              place, measurement.crc});
}

// An empty answer means there is no such file; an error means it could not be opened or read.
Result<std::optional<Measurement>> measure(store::Store& store, const store::Place& place) {
  VORN_TRY(reader, store.open(place));
  if (!reader) return std::optional<Measurement>();
  hash::Sha256 sha;
  Measurement m;
  std::string buffer(piece_bytes, '\0');
  for (;;) {
    auto n = (*reader)->read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(Error::io(place.key(), n.error()));
    if (*n == 0) break;
    const std::string_view piece(buffer.data(), *n);
    sha.update(piece);
    // Each piece continues from the previous checksum, so the result equals that of the whole
    // file. With full reads, 150000 bytes arrive as 65536, 65536 and 18928. An empty file leaves
    // length and checksum at 0.
    m.crc = write::crc32(piece, m.crc);
    m.bytes += *n;
  }
  m.sha256 = std::move(sha).finish();
  return std::optional<Measurement>(std::move(m));
}

// The order of the loops fixes the order of the missing and left-out keys: takes, samples,
// instruments, characters.
Result<Gathered> gather(const json::Value& document, store::Store& store) {
  const kinds::song::References refs = kinds::song::references(document);
  Gathered g;
  for (const std::string& id : refs.takes) {
    if (auto ok = gather_take(id, store, g); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const std::string& name : refs.samples) {
    if (auto ok = gather_sample(name, store, g); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const std::string& id : refs.instruments) {
    if (auto ok = gather_instrument(id, store, g); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const std::string& id : refs.characters) {
    if (auto ok = gather_character(id, store, g); !ok) return std::unexpected(std::move(ok.error()));
  }
  return g;
}

// The song is checked before the store is touched, and the version found goes into the manifest,
// where open_kind compares it with the song's own. Missing assets do not stop the packing; the
// caller learns of them from the result.
Result<Packed> pack_song(const json::Value& song, store::Store& store, const About& about, container::io::Sink& out) {
  VORN_TRY(version, kinds::song::check(song));
  VORN_TRY(gathered, gather(song, store));
  manifest::Manifest m = manifest_of(gathered, about, manifest::Kind::Song, version);
  return write_all(std::move(gathered), std::move(m), json::dump(song), store, out);
}

Result<Packed> pack_kit(std::string_view name, const kinds::kit::Kit& kit, store::Store& store, const About& about,
                        container::io::Sink& out) {
  const auto cleaned = vorn_core::drum_machine::sanitize_name(name);
  if (!cleaned || cleaned->empty()) return std::unexpected(Error::refused("kit.json", "does not name the kit"));
  // The carrier serves to find the samples; the entry written is the kit document built below with
  // the cleaned name.
  VORN_TRY(gathered, gather(kinds::kit::carrier(kit), store));
  manifest::Manifest m = manifest_of(gathered, about, manifest::Kind::Kit, kinds::kit::version);
  std::string document = json::dump(kinds::kit::document(*cleaned, kit.sound));
  if (document.size() > limits::document_cap)
    return std::unexpected(Error::refused("kit.json", "is larger than a kit can be"));
  return write_all(std::move(gathered), std::move(m), std::move(document), store, out);
}

Result<Packed> pack_instrument(std::string_view id, store::Store& store, const About& about, container::io::Sink& out) {
  VORN_TRY(gathered, gather(kinds::instrument::carrier(id), store));
  const std::string entry = "instruments/" + std::string(id);
  // Asked before the empty test: an instrument that failed its check also leaves no assets, and
  // would otherwise be reported as not being in the library.
  if (!gathered.left_out.empty())
    return std::unexpected(Error::refused(entry, "does not pass the library's check, so it cannot be saved as a file"));
  if (gathered.assets.empty())
    return std::unexpected(
        Error::refused(entry, "is not an instrument in the library (stock instruments ship with every VORN)"));
  // With assets gathered, the instrument itself is there, so any other unresolved reference of the
  // carrier is not passed on.
  gathered.missing.clear();
  manifest::Manifest m = manifest_of(gathered, about, manifest::Kind::Instrument, kinds::instrument::version);
  return write_all(std::move(gathered), std::move(m), json::dump(kinds::instrument::document(id)), store, out);
}

}  // namespace vorn_file::pack
