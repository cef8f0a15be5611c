/*
 * Supplies the building blocks for choosing a name in the store. The planner walks a candidate
 * list, drops reserved names, and compares what is stored under the rest by digest.
 * `same_instrument` builds on `digest`, which the applier also uses when a place is already taken.
 */
#include "vorn-file/src/import/naming.h"

#include <algorithm>

#include "base/src/json.h"
#include "core/src/loop_format/sound.h"
#include "instrument/src/builtins/shipped.h"
#include "instrument/src/chain/character.h"
#include "instrument/src/set/ids.h"
#include "vorn-file/src/hash.h"

namespace vorn_file::import::plan {
namespace {

// The base comes first and uncut, followed by 99 numbered forms. The suffix length sets the cut:
// for a base of 64 bytes, "-2" keeps 62 of them and "-100" keeps 60.
std::vector<std::string> numbered(std::string_view base, bool strip_hyphens) {
  std::vector<std::string> out{std::string(base)};
  for (int n = 2; n <= last_number; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    std::string_view cut = base.substr(0, std::min(base.size(), max_id_bytes - suffix.size()));
    // If the cut falls just after a hyphen, keeping it gives "name--2" and stripping gives
    // "name-2".
    if (strip_hyphens)
      while (cut.ends_with('-')) cut.remove_suffix(1);
    out.push_back(std::string(cut) + suffix);
  }
  return out;
}

}  // namespace

std::vector<std::string> candidates(std::string_view base) { return numbered(base, false); }
std::vector<std::string> library_candidates(std::string_view base) { return numbered(base, true); }

// Covers the id's form and the reserved names, not the stored files; the caller must look in the
// store itself.
bool character_name_free(std::string_view id) {
  return vorn_core::loop_format::valid_character_id(id) && !vorn_instrument::chain::character(id) &&
         !vorn_instrument::is_signature_id(id);
}

bool instrument_name_free(std::string_view id) {
  return vorn_instrument::set::valid_id(id) && !vorn_instrument::set::is_builtin(id) &&
         !vorn_instrument::suite::suite(id) && !vorn_instrument::signature(id);
}

// Hashes in chunks of 64 KiB, so the size of a sample or take does not decide the memory used. A
// read of zero bytes ends the file.
Result<std::optional<std::string>> digest(store::Store& store, const store::Place& place) {
  VORN_TRY(reader, store.open(place));
  if (!reader) return std::optional<std::string>();
  hash::Sha256 sha;
  std::string buffer(65536, '\0');
  for (;;) {
    auto n = (*reader)->read(buffer.data(), buffer.size());
    if (!n) return std::unexpected(Error::io(place.key(), n.error()));
    if (*n == 0) break;
    sha.update(std::string_view(buffer.data(), *n));
  }
  return std::optional<std::string>(std::move(sha).finish());
}

Result<bool> same_instrument(store::Store& store, const std::string& id, const std::vector<std::string>& files,
                             const std::map<std::string, std::string>& expected) {
  std::vector<std::string> sorted = files;
  std::sort(sorted.begin(), sorted.end());
  // Equal sizes are needed before the walk below, which moves through both sorted lists in step
  // and would otherwise run past the end of `expected`.
  if (sorted.size() != expected.size()) return false;
  auto e = expected.begin();
  for (const std::string& f : sorted)
    if (f != (e++)->first) return false;
  // File contents are hashed only once the names agree. A file that vanishes meanwhile makes the
  // folder different, not an error.
  for (const auto& [file, sha] : expected) {
    auto place = store::Place::instrument(id, file);
    if (!place) return false;
    VORN_TRY(stored, digest(store, *place));
    if (!stored || *stored != sha) return false;
  }
  return true;
}

Result<std::string> with_id(std::string_view entry, std::string_view bytes, std::string_view id) {
  auto value = vorn_base::json::parse(bytes);
  if (!value) return std::unexpected(Error::refused(entry, "is not valid JSON (" + value.error() + ")"));
  if (!vorn_base::json::is_object(*value)) return std::unexpected(Error::refused(entry, "is not a JSON object"));
  (*value)["id"] = std::string(id);
  return vorn_base::json::dump_pretty(*value);
}

}  // namespace vorn_file::import::plan
