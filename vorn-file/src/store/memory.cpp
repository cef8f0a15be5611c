/*
 * Keeps a whole store in maps held in memory: installed files in one, staged files of the running
 * import in another, both under the key a Place builds. An import goes begin, then stage, then
 * install or install_instrument, then finish, and the import calls after begin answer with an
 * error when none is running. Installing moves bytes from the staged map to the installed one, so
 * open sees a file only after its install.
 */
#include "vorn-file/src/store/memory.h"

#include "instrument/src/library/paths.h"
#include "instrument/src/set/ids.h"
#include "vorn-file/src/limits.h"

namespace vorn_file::store::memory {
namespace {

std::unexpected<Error> io(std::string_view subject, std::string_view message) {
  return std::unexpected(Error::io(subject, message));
}

}  // namespace

Result<std::optional<std::unique_ptr<container::io::Reader>>> MemoryStore::open(const Place& place) {
  using Answer = std::optional<std::unique_ptr<container::io::Reader>>;
  const auto found = files.find(place.key());
  if (found == files.end()) return Answer();
  return Answer(std::make_unique<container::io::MemoryReader>(found->second));
}

Result<std::optional<std::vector<std::string>>> MemoryStore::instrument_files(std::string_view id) {
  using Answer = std::optional<std::vector<std::string>>;
  // An id that cannot name an instrument is answered like a folder that does not exist, not as an
  // error.
  if (!vorn_instrument::set::valid_id(id)) return Answer();
  const std::string prefix = "instruments/" + std::string(id) + "/";
  bool any = false;
  std::vector<std::string> out;
  // The map is sorted, so keys with one prefix lie side by side and the walk can stop at the first
  // other key. The slash ending the prefix keeps instrument "ab" apart from "abc".
  for (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix); ++it) {
    // Set before the filter, so a folder holding only other kinds of file gives an empty list, not
    // an absent one.
    any = true;
    const std::string file = it->first.substr(prefix.size());
    if (vorn_instrument::library::plain_path(file) && (file.ends_with(".json") || limits::is_wav(file)))
      out.push_back(file);
  }
  if (!any) return Answer();
  return Answer(std::move(out));
}

Result<std::optional<std::string>> MemoryStore::find_song(const vorn_base::json::Value& song) {
  for (const auto& [id, stored] : songs)
    if (same_song(stored, song)) return std::optional<std::string>(id);
  return std::optional<std::string>();
}

Result<> MemoryStore::begin() {
  if (importing_) return io("import", busy);
  importing_ = true;
  return {};
}

Result<> MemoryStore::stage(const Place& place, const Writer& writer) {
  if (!importing_) return io("import", not_begun);
  if (staged_.contains(place.key())) return io(place.key(), "File exists");
  std::string bytes;
  container::io::MemorySink sink(bytes);
  // Nothing is stored until the writer succeeds, so after a failure the same place can be staged
  // again.
  if (auto done = writer(sink); !done) return std::unexpected(std::move(done.error()));
  staged_[place.key()] = std::move(bytes);
  return {};
}

Result<std::optional<std::string>> MemoryStore::staged(const Place& place) {
  if (!importing_) return io("import", not_begun);
  const auto found = staged_.find(place.key());
  if (found == staged_.end()) return std::optional<std::string>();
  return std::optional<std::string>(found->second);
}

Result<> MemoryStore::install(const Place& place) {
  if (!importing_) return io("import", not_begun);
  const std::string key = place.key();
  if (files.contains(key)) return io(key, taken);
  auto found = staged_.find(key);
  if (found == staged_.end()) return io(key, "No such file or directory");
  files[key] = std::move(found->second);
  staged_.erase(found);
  ++writes;
  return {};
}

Result<> MemoryStore::install_instrument(std::string_view id) {
  if (!importing_) return io("import", not_begun);
  const std::string prefix = "instruments/" + std::string(id) + "/";
  const std::string key = "instruments/" + std::string(id);
  // One installed file under the prefix refuses the whole instrument before anything moves, so two
  // versions never mix.
  if (auto it = files.lower_bound(prefix); it != files.end() && it->first.starts_with(prefix)) return io(key, taken);
  for (auto it = staged_.lower_bound(prefix); it != staged_.end() && it->first.starts_with(prefix);) {
    files[it->first] = std::move(it->second);
    it = staged_.erase(it);
    ++writes;
  }
  return {};
}

Result<> MemoryStore::finish() {
  if (!importing_) return io("import", not_begun);
  importing_ = false;
  // Staged files that were not installed are dropped here; installed ones stay.
  staged_.clear();
  return {};
}

}  // namespace vorn_file::store::memory
