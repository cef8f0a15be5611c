/*
 * Maps places to files under the data root and the library, reads them, and runs imports that
 * become visible by renaming. An import goes begin, stage, optionally staged, then install or
 * install_instrument, and last finish. The import id set by begin marks it as running: without it
 * the later steps answer that no import has begun. Staged files lie in a hidden folder beside
 * their destination, and two sets remember which folders to flush and which new ones to remove if
 * still empty.
 */
#include "vorn-file/src/store/data_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/src/atomic_write.h"
#include "base/src/bounded_read.h"
#include "base/src/no_follow.h"
#include "base/src/unicode.h"
#include "instrument/src/library/paths.h"
#include "instrument/src/library/walk.h"
#include "instrument/src/set/ids.h"
#include "vorn-file/src/limits.h"

namespace vorn_file::store::data_dir {
namespace {

namespace fs = std::filesystem;
namespace json = vorn_base::json;

// Together with the process id this keeps staging names of one process apart: process 4242 gets
// "4242-1" for its first import, then "4242-2".
std::atomic<std::uint64_t> imports{1};

std::unexpected<Error> io(std::string_view subject, std::string_view message) {
  return std::unexpected(Error::io(subject, message));
}
std::unexpected<Error> not_running() { return io("import", not_begun); }

// Takes whatever the writer gives, a piece at a time, into the staged file.
class PutSink final : public container::io::Sink {
 public:
  // Keeps a reference to the callback it is given, so a sink must not outlive the call that
  // supplied it.
  explicit PutSink(const vorn_base::PutBytes& put) : put_(put) {}
  std::expected<void, container::io::Failure> write(std::string_view bytes) override {
    put_(bytes);
    return {};
  }

 private:
  const vorn_base::PutBytes& put_;
};

// The moved instrument folder and every folder inside it.
void add_folders(const fs::path& top, std::set<fs::path>& out) {
  // Every folder that gained an entry has to be flushed for the new names to last, so nested
  // folders are needed as well as the top one. Links are not collected, since what they point to
  // was not moved.
  out.insert(top);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (!it->is_symlink(ec) && it->is_directory(ec)) out.insert(it->path());
}

// Removes the staging folders in `parent`: the one of the import `id`, or
// with none every ".import-" entry earlier imports left. A link of that name
// goes as a link; nothing is followed through one.
Result<> remove_staging(const fs::path& parent, const std::optional<std::string>& id) {
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A parent that cannot be opened, usually because it does not exist yet, counts as having
  // nothing to remove.
  if (fd < 0) return {};
  std::vector<std::string> names;
  if (id) {
    names.push_back(std::string(staging_prefix) + *id);
  } else if (const int listed = ::dup(fd); listed >= 0) {
    // closedir also closes the descriptor it reads from, so the listing uses a duplicate and
    // leaves fd open for the removals. Names are collected first, so the folder does not change
    // while it is being read.
    if (DIR* dir = ::fdopendir(listed)) {
      // The prefix is compared on a readable form of the name, but the raw bytes are kept, because
      // removal needs the exact name.
      while (const dirent* entry = ::readdir(dir))
        if (vorn_base::unicode::lossy_text(entry->d_name).starts_with(staging_prefix)) names.emplace_back(entry->d_name);
      ::closedir(dir);
    } else {
      ::close(listed);
    }
  }
  for (const std::string& name : names) vorn_base::remove_tree_at(fd, name.c_str());
  std::optional<Error> failure;
  struct stat st {};
  // When one import's folder was asked for, its continued presence is reported as an error. The
  // sweep over older leftovers reports nothing and stays best effort.
  if (id && ::fstatat(fd, names.front().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    failure = Error::io((parent / names.front()).string(), std::strerror(ENOTEMPTY));
  ::close(fd);
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

// Compares the folders themselves, so two paths that reach one folder through a link are equal. If
// the file system gives an error, the normalised spellings decide: "/d/./lib" equals "/d/lib".
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return ec ? a.lexically_normal() == b.lexically_normal() : same;
}

}  // namespace

// Must cover every folder that DataDir::folder can return; a staging folder in a parent not named
// here would never be cleaned up.
std::array<fs::path, 4> DataDir::staging_parents() const {
  return {root / "audio", root / "audio" / "samples", library / "instruments", library / "characters"};
}

fs::path DataDir::folder(const Place& place) const {
  struct Folder {
    const DataDir& d;
    fs::path operator()(const Take&) const { return d.root / "audio"; }
    fs::path operator()(const TakeNotes&) const { return d.root / "audio"; }
    fs::path operator()(const Sample&) const { return d.root / "audio" / "samples"; }
    fs::path operator()(const Instrument&) const { return d.library / "instruments"; }
    fs::path operator()(const Character&) const { return d.library / "characters"; }
  };
  return std::visit(Folder{*this}, place.value());
}

// An instrument's file name may lead into subfolders, so folder_file resolves it and can refuse.
// The other places are one name inside a fixed folder.
Result<fs::path> DataDir::target(const Place& place) const {
  if (const auto* p = std::get_if<Instrument>(&place.value())) {
    auto path = vorn_instrument::library::folder_file(library / "instruments" / p->id, p->file);
    if (!path) return io(place.key(), path.error());
    return *path;
  }
  return folder(place) / place.name();
}

// For import 4242-1 a take is staged in "audio/.import-4242-1/" under the root. Staying below the
// destination's own folder lets install move it by name instead of copying.
std::optional<fs::path> DataDir::staged_path(const Place& place) const {
  if (!id_) return std::nullopt;
  return folder(place) / (std::string(staging_prefix) + *id_) / place.name();
}

Result<std::optional<std::unique_ptr<container::io::Reader>>> DataDir::open(const Place& place) {
  using Answer = std::optional<std::unique_ptr<container::io::Reader>>;
  VORN_TRY(path, target(place));
  // Not blocking, so a FIFO placed there cannot stall the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Just a missing file gives an empty answer; every other failure is an error, so callers do
    // not mistake an unreadable file for an absent one.
    if (errno == ENOENT) return Answer();
    return io(place.key(), std::strerror(errno));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer concerns the file that will be read even
  // if the name changes meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return io(place.key(), "is not a file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return Answer(std::make_unique<container::io::FdReader>(fd));
}

Result<std::optional<std::vector<std::string>>> DataDir::instrument_files(std::string_view id) {
  using Answer = std::optional<std::vector<std::string>>;
  // An id that could climb out of the instruments folder names no folder.
  if (!vorn_instrument::set::valid_id(id)) return Answer();
  const fs::path dir = library / "instruments" / std::string(id);
  std::error_code ec;
  // No folder gives an empty answer, while a folder without any usable file gives an empty list.
  // gather_instrument treats the two differently.
  if (!fs::is_directory(dir, ec)) return Answer();
  std::vector<std::string> files;
  for (const auto& found : vorn_instrument::library::walk(dir))
    if (vorn_instrument::library::plain_path(found.path) && (found.path.ends_with(".json") || limits::is_wav(found.path)))
      files.push_back(found.path);
  return Answer(std::move(files));
}

// Unreadable, oversized and malformed files all give nothing, so one bad song does not stop a
// search through the others.
std::optional<json::Value> DataDir::read_song(const fs::path& path) {
  auto bytes = vorn_base::read_bounded(path, song_bytes, vorn_base::Links::follow);
  if (!bytes) return std::nullopt;
  auto value = json::parse(*bytes);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<std::optional<std::string>> DataDir::find_song(const json::Value& song) {
  using Answer = std::optional<std::string>;
  const fs::path songs = root / "songs";
  // The current song is tried first through the working copy in "current-loop.json". If that
  // matches, the id comes from the index and no file in "songs" is compared.
  if (auto index = read_song(songs / "index.json"))
    if (auto current = json::find_str(*index, "current"))
      if (auto loop = read_song(root / "current-loop.json"); loop && same_song(*loop, song))
        return Answer(std::string(*current));
  std::error_code ec;
  fs::directory_iterator it(songs, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return Answer();
    return io("songs", ec.message());
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (vorn_base::unicode::is_valid_utf8(name) && !name.starts_with('.') && name != "index.json")
      names.push_back(std::move(name));
  }
  // Directory order is arbitrary; sorting makes the same song be found each time when several
  // stored ones match.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    if (!name.ends_with(".json")) continue;
    // The five characters of ".json" are cut to give the id: "a1.json" becomes "a1".
    if (auto stored = read_song(songs / name); stored && same_song(*stored, song))
      return Answer(name.substr(0, name.size() - 5));
  }
  return Answer();
}

Result<> DataDir::begin() {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return io("data folder", ec.message());
  auto lock = [](const fs::path& file) -> Result<vorn_base::file_lock::Held> {
    auto held = vorn_base::file_lock::try_acquire(file);
    if (held) return std::move(*held);
    // A lock file that could not be opened is a file problem; one that opened but could not be
    // locked means another holder is busy.
    if (!held.error().opened) return io(lock_name, std::strerror(held.error().error));
    return io("import", busy);
  };
  VORN_TRY(held, lock(root / lock_name));
  std::optional<vorn_base::file_lock::Held> library_held;
  // If root and library are one folder, both lock paths name the same file, and the import would
  // compete with itself for it.
  if (!same_folder(root, library)) {
    fs::create_directories(library, ec);
    if (ec) return io("data folder", ec.message());
    VORN_TRY(second, lock(library / lock_name));
    library_held.emplace(std::move(second));
  }
  // Must follow the locks: without them this sweep could delete the staging folder of an import
  // still running elsewhere.
  for (const fs::path& parent : staging_parents()) remove_staging(parent, std::nullopt);
  const std::uint64_t n = imports.fetch_add(1);
  id_ = std::to_string(::getpid()) + "-" + std::to_string(n);
  // The locks move into the object last, so an early return above leaves no import marked as
  // running.
  lock_.emplace(std::move(held));
  library_lock_ = std::move(library_held);
  return {};
}

Result<> DataDir::stage(const Place& place, const Writer& writer) {
  const auto path = staged_path(place);
  if (!path) return not_running();
  // Folders this import makes and leaves empty go again at its end.
  const fs::path top = std::holds_alternative<Instrument>(place.value()) || std::holds_alternative<Character>(place.value())
                           ? library
                           : root;
  // Walks upward from the destination folder, noting each one that does not exist, and stops at
  // the first that does. With neither "audio" nor "audio/samples" present, staging a sample notes
  // both. This has to precede create_directories, after which new and old folders look alike.
  for (fs::path up = folder(place); up != top && up.has_relative_path(); up = up.parent_path()) {
    struct stat st {};
    if (::lstat(up.c_str(), &st) == 0 || errno != ENOENT) break;
    created_.insert(up);
  }
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return io(place.key(), ec.message());
  std::optional<Error> failed;
  auto written = vorn_base::create_new_file(*path, [&](const vorn_base::PutBytes& put) {
    PutSink sink(put);
    auto done = writer(sink);
    if (!done) failed = std::move(done.error());
    return done.has_value();
  });
  // The writer's own error comes first, because it tells more than the general failure to create
  // the file that follows from it.
  if (failed) return std::unexpected(std::move(*failed));
  if (!written) return io(place.key(), written.error().description());
  return {};
}

Result<std::optional<std::string>> DataDir::staged(const Place& place) {
  const auto path = staged_path(place);
  if (!path) return not_running();
  // Links are refused here, unlike in read_song, so what is read back is a file in the staging
  // folder itself.
  auto bytes = vorn_base::read_bounded(*path, UINT64_MAX / 2, vorn_base::Links::refuse);
  if (!bytes) {
    if (bytes.error().missing()) return std::optional<std::string>();
    return io(place.key(), bytes.error().cause());
  }
  return std::optional<std::string>(std::move(*bytes));
}

Result<> DataDir::install(const Place& place) {
  const auto from = staged_path(place);
  if (!from) return not_running();
  VORN_TRY(to, target(place));
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return io(place.key(), ec.message());
  // The move itself refuses a taken name: a check first would leave a gap in
  // which whatever appeared would be replaced.
  auto moved = vorn_base::move_no_replace(*from, to, false);
  if (!moved) return io(place.key(), vorn_base::already_exists(moved.error()) ? taken : moved.error().description());
  // The rename changes the destination folder, which finish flushes; until then the new name may
  // not survive a power loss.
  unflushed_.insert(to.parent_path());
  return {};
}

Result<> DataDir::install_instrument(std::string_view id) {
  if (!id_) return not_running();
  const std::string key = "instruments/" + std::string(id);
  // The id becomes part of both paths of the move, so it is checked before either is built.
  if (!vorn_instrument::set::valid_id(id)) return io(key, "is not an instrument id");
  const fs::path instruments = library / "instruments";
  const fs::path to = instruments / std::string(id);
  // The whole folder moves in one step, so an instrument appears with all its staged files or not
  // at all, and an existing one of that id is not merged into.
  auto moved = vorn_base::move_no_replace(instruments / (std::string(staging_prefix) + *id_) / std::string(id), to, false);
  if (!moved) return io(key, vorn_base::already_exists(moved.error()) ? taken : moved.error().description());
  unflushed_.insert(instruments);
  add_folders(to, unflushed_);
  return {};
}

// Ends the import whether or not its steps succeed: later failures do not skip the remaining
// cleanup, and the last one recorded is returned. A new begin is needed before anything more can
// be staged.
Result<> DataDir::finish() {
  if (!id_) return not_running();
  std::optional<Error> failure;
  // What was installed is on disk before the import answers.
  for (const fs::path& folder : unflushed_)
    if (auto flushed = vorn_base::flush_folder(folder); !flushed)
      failure = Error::io(folder.string(), flushed.error().description());
  unflushed_.clear();
  for (const fs::path& parent : staging_parents()) {
    if (auto removed = remove_staging(parent, *id_); !removed) failure = std::move(removed.error());
  }
  // Deepest first, and only while empty: a folder that received a file stays.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) ::rmdir(it->c_str());
  created_.clear();
  id_.reset();
  // Released after all cleanup, so the next import cannot start sweeping or staging in these
  // folders while this one is still removing things.
  lock_.reset();
  library_lock_.reset();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace vorn_file::store::data_dir
