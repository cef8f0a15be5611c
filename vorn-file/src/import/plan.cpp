/*
 * Decides names and writes for an import by walking the manifest once or more per kind of asset.
 * The steps share the planner's state: `claimed_` keeps two assets off one place, `groups_`
 * collects installs by kind, and `remap_` records new names. Once the steps are done, `run` joins
 * the groups, rewrites the song with the finished remap, and asks the store for an equal song.
 */
#include "vorn-file/src/import/plan.h"

#include <array>
#include <map>
#include <set>

#include "vorn-file/src/hash.h"
#include "vorn-file/src/import/naming.h"
#include "vorn-file/src/kinds/song.h"

namespace vorn_file::import::plan {
namespace {

namespace json = vorn_base::json;
using manifest::Asset;
using manifest::Role;

// The order here is the order of installation, and `groups` is the count that sizes the array.
// Notes come before takes, so an import that stops between the two groups leaves notes without
// their take, not a take without its notes.
enum Group : std::size_t { samples, take_notes, takes, characters, instruments, groups };

std::unexpected<Error> refused(std::string_view entry, std::string_view reason) {
  return std::unexpected(Error::refused(entry, reason));
}

// Opened files have proved every id of the right shape; a place that cannot
// be made is refused all the same rather than trusted.
Result<store::Place> place_of(std::optional<store::Place> place, std::string_view path) {
  if (!place) return refused(path, "does not fit its role");
  return std::move(*place);
}

// Good for one run: `run` moves the finished plan out of the object. The file and the store are
// held by reference and must outlive it.
class Planner {
 public:
  Planner(const open::SongFile& file, store::Store& store) : file_(file), store_(store) {}

  Result<Plan> run() {
    for (auto step : {&Planner::plan_samples, &Planner::plan_takes, &Planner::plan_characters, &Planner::plan_instruments})
      if (auto done = (this->*step)(); !done) return std::unexpected(std::move(done.error()));
    for (auto& group : groups_)
      for (auto& install : group) plan_.installs.push_back(std::move(install));
    // Must follow the four steps, since they fill `remap_`, and must come before the search, which
    // compares the song under its final names.
    plan_.song = kinds::song::rewrite(file_.document, remap_);
    VORN_TRY(existing, store_.find_song(plan_.song));
    plan_.existing = std::move(existing);
    return std::move(plan_);
  }

 private:
  void item(Role kind, std::string from, std::string to, bool fresh) {
    plan_.items.push_back({std::move(from), std::move(to), fresh, kind});
  }

  // Takes a place for this plan, recording both its write and its install. The result is false,
  // with nothing recorded, when this plan has already claimed the place or the store already has a
  // file there.
  Result<bool> claim(Group group, const store::Place& place, Source source) {
    std::string key = place.key();
    if (claimed_.contains(key)) return false;
    VORN_TRY(reader, store_.open(place));
    if (reader) return false;
    claimed_.insert(std::move(key));
    plan_.writes.push_back({std::move(source), place});
    groups_[group].push_back(place);
    return true;
  }

  Result<std::string> json_asset(const std::string& path) const {
    const auto found = file_.json_assets.find(path);
    if (found == file_.json_assets.end()) return refused(path, "is missing");
    return found->second;
  }

  Result<> plan_samples() {
    for (const Asset& a : file_.manifest.assets) {
      if (a.role != Role::Sample) continue;
      // A sample is named by its own digest, so it keeps its name and needs no entry in the remap.
      VORN_TRY(place, place_of(store::Place::sample(a.sha256), a.path));
      VORN_TRY(fresh, claim(samples, place, Archived{a.path, a.sha256}));
      item(Role::Sample, a.sha256, a.sha256, fresh);
    }
    return {};
  }

  Result<> plan_takes() {
    for (const Asset& a : file_.manifest.assets) {
      if (a.role != Role::Take || !a.id) continue;
      const std::string& old = *a.id;
      // The new name is "h" and the first 16 digits of the digest, 17 characters in all: a digest
      // starting 0123456789abcdef gives "h0123456789abcdef".
      const std::string name = "h" + a.sha256.substr(0, 16);
      VORN_TRY(place, place_of(store::Place::take(name), a.path));
      VORN_TRY(stored, digest(store_, place));
      bool fresh = false;
      if (stored) {
        // The name holds just a quarter of the digest, so a stored take is compared by the whole
        // of it before being reused.
        if (*stored != a.sha256) return refused(a.path, "conflicts with another take already named " + name);
      } else {
        // Two takes with the same bytes get the same name; the second claim returns false and the
        // file is written once.
        VORN_TRY(claimed, claim(takes, place, Archived{a.path, a.sha256}));
        fresh = claimed;
      }
      item(Role::Take, old, name, fresh);
      remap_.takes[old] = name;
      // Notes are found by the take's old id and rewritten to carry its new name. If the store
      // already has notes under that name, they stay as they are.
      for (const Asset& n : file_.manifest.assets) {
        if (n.role != Role::TakeNotes || n.id != old) continue;
        VORN_TRY(bytes, json_asset(n.path));
        VORN_TRY(rewritten, with_id(n.path, bytes, name));
        VORN_TRY(notes, place_of(store::Place::take_notes(name), n.path));
        VORN_TRY(claimed, claim(take_notes, notes, Bytes{std::move(rewritten)}));
        item(Role::TakeNotes, old, name, claimed);
        break;
      }
    }
    return {};
  }

  Result<> plan_characters() {
    for (const Asset& a : file_.manifest.assets) {
      if (a.role != Role::Character || !a.id) continue;
      const std::string& id = *a.id;
      VORN_TRY(bytes, json_asset(a.path));
      std::optional<std::pair<std::string, bool>> accepted;
      for (const std::string& c : candidates(id)) {
        if (!character_name_free(c)) continue;
        VORN_TRY(place, place_of(store::Place::character(c), a.path));
        // A name claimed earlier in this plan is not in the store yet, so the lookup below would
        // call it free.
        if (claimed_.contains(place.key())) continue;
        // The document is compared as it would be stored under this name. If "lead" belongs to
        // another character, the second import of the same file meets its own copy, with the id
        // "lead-2", and reuses it.
        std::string doc = bytes;
        if (c != id) {
          VORN_TRY(renamed, with_id(a.path, bytes, c));
          doc = std::move(renamed);
        }
        VORN_TRY(existing, store::read_all(store_, place, character_bytes));
        if (!existing) {
          VORN_TRY(fresh, claim(characters, place, Bytes{std::move(doc)}));
          accepted.emplace(c, fresh);
          break;
        }
        if (*existing == doc) {
          accepted.emplace(c, false);
          break;
        }
      }
      if (!accepted) return refused(a.path, "has too many namesakes in the library");
      if (accepted->first != id) remap_.characters[id] = accepted->first;
      item(Role::Character, id, accepted->first, accepted->second);
    }
    return {};
  }

  Result<> plan_instruments() {
    // Groups the files of an instrument, since a folder is named, compared and installed as a
    // whole. The map also makes the order depend on the ids, not on the manifest.
    std::map<std::string, std::vector<const Asset*>> by_id;
    for (const Asset& a : file_.manifest.assets)
      if (a.role == Role::Instrument && a.id) by_id[*a.id].push_back(&a);
    const auto used = kinds::song::references(file_.document).instruments;
    const json::Value* mix = json::find_object(file_.document, "mix");
    const json::Value* sounds = mix ? json::find_object(*mix, "sounds") : nullptr;
    for (const auto& [id, assets] : by_id) {
      const std::string def_path = "instruments/" + id + "/definition.json";
      VORN_TRY(def, json_asset(def_path));
      std::optional<std::string> accepted;
      std::optional<std::string> def2;
      bool fresh = false;
      for (const std::string& c : candidates(id)) {
        if (!instrument_name_free(c)) continue;
        // Folders are claimed under this key, without a file name, unlike the place keys that
        // `claim` stores.
        if (claimed_.contains("instruments/" + c)) continue;
        std::optional<std::string> renamed;
        if (c != id) {
          // A new name must not be one the song already uses, or two instruments would become one
          // after the rewrite. The original id is exempt, as the song is expected to use it.
          if (used.contains(c) || (sounds && json::find(*sounds, c))) continue;
          VORN_TRY(with, with_id(def_path, def, c));
          renamed = std::move(with);
        }
        // What the folder would hold under this name: the archive's digests, except for a
        // definition whose id was changed, which is hashed anew.
        std::map<std::string, std::string> expected;
        for (const Asset* a : assets)
          if (auto file = a->instrument_file())
            expected[*file] = renamed && *file == "definition.json" ? hash::sha256(*renamed) : a->sha256;
        VORN_TRY(stored, store_.instrument_files(c));
        if (!stored) {
          accepted = c;
          def2 = std::move(renamed);
          fresh = true;
          break;
        }
        VORN_TRY(same, same_instrument(store_, c, *stored, expected));
        if (same) {
          accepted = c;
          fresh = false;
          break;
        }
      }
      if (!accepted) return refused(def_path, "has too many namesakes in the library");
      const std::string& c = *accepted;
      if (fresh) {
        claimed_.insert("instruments/" + c);
        for (const Asset* a : assets) {
          const auto file = a->instrument_file();
          if (!file) continue;
          VORN_TRY(place, place_of(store::Place::instrument(c, *file), a->path));
          // Without a rename the definition is copied from the archive byte for byte; `def2` is
          // set only for a new folder under a new name.
          Source source = def2 && *file == "definition.json" ? Source(Bytes{*def2}) : Source(Archived{a->path, a->sha256});
          plan_.writes.push_back({std::move(source), std::move(place)});
        }
        // The files were written one by one above, but the folder gets a single install.
        groups_[instruments].push_back(InstallInstrument{c});
      }
      if (c != id) remap_.instruments[id] = c;
      item(Role::Instrument, id, c, fresh);
    }
    return {};
  }

  const open::SongFile& file_;
  store::Store& store_;
  Plan plan_;
  std::array<std::vector<Install>, groups> groups_;
  // Old names to new ones. Takes are always entered; characters and instruments only when their
  // name changed.
  kinds::song::Remap remap_;
  std::set<std::string> claimed_;
};

}  // namespace

Result<Plan> plan_import(const open::SongFile& file, store::Store& store) { return Planner(file, store).run(); }

}  // namespace vorn_file::import::plan
