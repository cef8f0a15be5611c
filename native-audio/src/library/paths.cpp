/*
 * Derives the library's folders from one root and deals with songs whose instruments have left the
 * disk. A song's list is checked id by id against the instruments folder; ids whose folder is gone
 * are rewritten in place to the fallback, and the list of them that comes back can be given to the
 * notice. The code only looks at file metadata and changes nothing on disk.
 */
#include "native-audio/src/library/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "instrument/src/builtins/shipped.h"
#include "instrument/src/library/paths.h"
#include "native-audio/src/instrument_choice/choice.h"

namespace vorn_native_audio::library {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

Paths Paths::under(fs::path root) {
  Paths out;
  out.instruments = root / vorn_instrument::library::instruments_folder;
  out.characters = root / vorn_instrument::library::characters_folder;
  out.chains = root / vorn_instrument::library::chains_folder;
  // Moved last, since the three joins above still read it.
  out.root = std::move(root);
  return out;
}

Paths Paths::resolve(const fs::path& fallback, std::optional<std::string_view> library_dir) {
  if (library_dir && !library_dir->empty()) return under(fs::path(*library_dir));
  return under(fallback);
}

Paths Paths::resolve(const fs::path& fallback) {
  const char* value = std::getenv("VORN_LIBRARY_DIR");
  return resolve(fallback, value != nullptr ? std::optional<std::string_view>(value) : std::nullopt);
}

// stat follows links, so a linked instruments folder is accepted; lstat does not, so a link at the
// entry counts as present even when its target is missing.
bool folder_gone(const fs::path& instruments, std::string_view id) {
  struct stat meta {};
  if (::stat(instruments.c_str(), &meta) != 0 || !S_ISDIR(meta.st_mode)) return false;
  const fs::path entry = instruments / id;
  if (::lstat(entry.c_str(), &meta) == 0) return false;
  // Other errors, such as EACCES, leave the question open and count as not gone.
  return errno == ENOENT || errno == ENOTDIR;
}

std::vector<std::string> fallback_missing(json::Value& song, const Paths& paths) {
  std::vector<std::string> gone;
  if (!json::is_object(song)) return gone;
  auto found = song.find("instruments");
  if (found == song.end() || !json::is_array(*found)) return gone;
  for (json::Value& element : *found) {
    const auto text = json::as_str(element);
    if (!text) continue;
    const auto choice = instrument_choice::Choice::from_id(*text);
    if (!choice || choice->custom() == nullptr) continue;
    const std::string id = *choice->custom();
    if (vorn_instrument::suite::suite(id) || vorn_instrument::is_signature_id(id) || vorn_instrument::suite::migrate(id)) {
      continue;
    }
    if (!folder_gone(paths.instruments, id)) continue;
    // Every occurrence is replaced but listed once: with x and y gone, [x, y, x] becomes three
    // fallbacks and gives [x, y].
    if (std::find(gone.begin(), gone.end(), id) == gone.end()) gone.push_back(id);
    element = std::string(fallback_instrument);
  }
  return gone;
}

std::optional<std::string> missing_notice(std::span<const std::string> names) {
  if (names.empty()) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\u201C" + names[i] + "\u201D";
  }
  // The wording names the Piano, so it must change together with fallback_instrument.
  out += names.size() == 1 ? " is no longer in your instruments, so its tracks play the Piano."
                           : " are no longer in your instruments, so their tracks play the Piano.";
  return out;
}

}  // namespace vorn_native_audio::library
