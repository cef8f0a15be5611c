// The writing side of the store. A publish keeps the instrument's previous
// files in a hidden previous-version folder until every new file has arrived,
// "definition.json" last. Before each rename it appends what it is about to
// do to a journal there and syncs it, holding the folder's ".lock", so that a
// later start can finish a publish whose definition had landed, or put the
// old files back, when the process died half-way.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <set>
#include <span>

#include "base/src/atomic_write.h"
#include "base/src/invariant.h"
#include "base/src/no_follow.h"
#include "instrument/src/library/walk.h"
#include "instrument/src/library/write.h"
#include "mcp/src/library/info.h"
#include "mcp/src/library/library.h"
#include "mcp/src/library/looks.h"

namespace vorn_mcp::library {
namespace {

namespace lib = vorn_instrument::library;
using lib::Fd;
using detail::at_path;
using detail::is_file;
using detail::is_link;

// The same name serves two kinds of folder: a staging folder and a publish's previous-version
// folder. Both `clean_staging` and `recover_publishes` read a held lock on it as a sign that the
// owner is still at work.
constexpr std::string_view lock_name = ".lock";
constexpr std::string_view lock_pending_name = ".lock-pending";
constexpr std::string_view journal_name = ".journal";
// The trailing space belongs to the marker: the name follows at once, as in "aside summary.txt",
// and `read_journal` takes everything after the marker as the name, inner spaces included.
constexpr std::string_view aside_entry = "aside ";
constexpr std::string_view in_entry = "in ";
// A listed publish: its journal starts so, names what it deletes once the
// definition lands, and says when it has.
constexpr std::string_view listed_entry = "listed";
constexpr std::string_view drop_entry = "drop ";
constexpr std::string_view landed_entry = "landed";

// The folder's writer lock, which the capture fitting's writer takes too.
Result<vorn_base::file_lock::Held> hold(const fs::path& folder) {
  // The lock lasts as long as the returned value does, so a caller keeps that value in scope until
  // its last change to the folder.
  auto held = lib::lock_folder(folder);
  if (!held) return std::unexpected(ToolError::make(folder.string() + ": " + held.error().message));
  return std::move(*held);
}

ToolError link_refused(const fs::path& path) {
  return ToolError::make(path.string() + " is a symbolic link; the server does not read or write through links");
}

// Through its folder's descriptor: a link put in its place goes as a link.
void remove_all_quietly(const fs::path& path) {
  // Errors go unreported here, since callers have nothing better to do with a leftover. A
  // previous-version folder that stays behind is looked at again by the next `recover_publishes`.
  const Fd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) vorn_base::remove_tree_at(parent.get(), path.filename().c_str());
}

// Splits the name at each slash and refuses it when `hidden_file` objects to one of the parts.
// "samples/a.wav" is checked as "samples" and then "a.wav"; the next start would be 14, past the
// size of 13, and the loop ends.
bool plain_relative_name(std::string_view name) {
  if (name.empty() || name.starts_with('/')) return false;
  std::size_t start = 0;
  // With `<=` a name that ends in a slash still yields its last, empty part for the check.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (lib::hidden_file(name.substr(start, end - start))) return false;  // "." and ".." too
    start = end + 1;
  }
  return true;
}

// Files an instrument's builders make; a new version without one drops it.
bool generated_file(std::string_view name) {
  return name.starts_with("samples/") || name == "summary.txt" || name == "room-ir.wav" || name == "capture.json" ||
         name == "attitude.json" || name == "environment.json";
}

// Seconds since 1970 with at least 12 digits.
std::string trash_stamp() {
  // The zero padding makes text order equal time order: 1700000000 becomes "001700000000".
  // `remove_instrument` relies on that when it sorts the trash to find the oldest entries. A clock
  // set before 1970 counts as 0, so no minus sign gets into the name.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  char text[32];
  std::snprintf(text, sizeof text, "%012lld", seconds);
  return text;
}

// Old enough to be abandoned: strictly more than an hour ago. An unknown or
// future time is not old.
bool old(const struct stat& st) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  // An age of exactly 3600 seconds is not old yet; 3601 is.
  return st.st_mtim.tv_sec > 0 && st.st_mtim.tv_sec <= seconds && seconds - st.st_mtim.tv_sec > abandoned_seconds;
}

// The names in an open folder, "." and ".." left out.
std::vector<std::string> entry_names(const Fd& folder) {
  std::vector<std::string> names;
  // `closedir` closes the descriptor it was given, so the listing works on a duplicate and the
  // caller's folder stays open. The duplicate shares its read position with the original, which is
  // why the listing is rewound before it is read.
  const int fd = ::dup(folder.get());
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  ::rewinddir(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Empty text is refused, so "-3" and "412-" fail in `unique_name`.
bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "{pid}-{n}", as `unique` makes them.
bool unique_name(std::string_view name) {
  const std::size_t dash = name.find('-');
  // The split is at the first dash and the rest must be digits alone: "412-3" passes, "412-3-1"
  // does not.
  return dash != std::string_view::npos && digits(name.substr(0, dash)) && digits(name.substr(dash + 1));
}

// "{seconds}-{id}-{pid}-{n}", as a removal names its trash entry.
bool trash_name(std::string_view name) {
  // An id may contain dashes itself, so the seconds are cut off from the left and the counter and
  // pid from the right. In "001700000000-drum-412-3" the dashes found are at 12, 21 and 17, and
  // "412-3" goes to `unique_name`.
  const std::size_t first = name.find('-');
  if (first == std::string_view::npos || first < 12 || !digits(name.substr(0, first))) return false;
  const std::size_t counter = name.rfind('-');
  if (counter == first) return false;
  const std::size_t pid = name.rfind('-', counter - 1);
  // `pid > first + 1` asks for at least one character of id between the seconds and the pid.
  return pid > first + 1 && unique_name(name.substr(pid + 1));
}

// Takes the lock of an open file without waiting.
bool try_lock(const Fd& fd) { return ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0; }

// The journal of one publish: one line per rename it is about to make.
class Journal {
 public:
  static std::expected<Journal, int> open(const fs::path& folder) {
    // `O_EXCL` makes an existing journal an error, so one publish's lines cannot mix with
    // another's.
    Fd fd(::open((folder / std::string(journal_name)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC,
                 0666));
    if (!fd) return std::unexpected(errno);
    return Journal(std::move(fd));
  }
  bool note(std::string_view kind, std::string_view name) {
    return note_all(kind, std::span<const std::string>(std::vector<std::string>{std::string(name)}));
  }
  // Several lines with one sync.
  bool note_all(std::string_view kind, std::span<const std::string> names) {
    // The lines are joined first so that many names cost one sync. An empty list writes nothing
    // and still syncs.
    std::string line;
    for (const auto& name : names) line += std::string(kind) + name + "\n";
    std::size_t done = 0;
    // `write` may take a part of the text or be interrupted by a signal, so it is repeated until
    // the whole text is out.
    while (done < line.size()) {
      const ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    // The caller renames only after this returns true. Without the sync a rename could survive a
    // power loss while the line that tells how to undo it did not.
    return ::fdatasync(fd_.get()) == 0;
  }

 private:
  explicit Journal(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

// What a journal says, sorted by kind. `aside` and `in` are intentions, noted before the rename
// they name, so the last of them may not have happened; `roll_back` copes with that.
struct Entries {
  std::vector<std::string> aside;
  std::vector<std::string> in;
  std::vector<std::string> drop;
  bool listed = false;
  bool landed = false;
};

// A missing journal gives empty entries. `recover_publishes` then sees a publish that has not
// landed, and its roll-back has no files to move and just removes the folder.
Entries read_journal(const fs::path& folder) {
  Entries entries;
  std::FILE* file = std::fopen((folder / std::string(journal_name)).c_str(), "re");
  if (file == nullptr) return entries;
  char* line = nullptr;
  std::size_t capacity = 0;
  ssize_t n = 0;
  while ((n = ::getline(&line, &capacity, file)) > 0) {
    std::string_view text(line, static_cast<std::size_t>(n));
    if (!text.ends_with('\n')) break;  // a line cut short by the crash was never acted on
    text.remove_suffix(1);
    if (text.starts_with(aside_entry)) entries.aside.emplace_back(text.substr(aside_entry.size()));
    if (text.starts_with(in_entry)) entries.in.emplace_back(text.substr(in_entry.size()));
    if (text.starts_with(drop_entry)) entries.drop.emplace_back(text.substr(drop_entry.size()));
    if (text == listed_entry) entries.listed = true;
    if (text == landed_entry) entries.landed = true;
  }
  std::free(line);
  std::fclose(file);
  return entries;
}

// Makes the renames in this folder last through a power loss, since syncing a file does not cover
// the folder entry that names it. It is best effort: a failure is not reported.
void sync_folder(const fs::path& folder) {
  Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

// Puts the old files back: the moved-in ones out, the put-aside ones in. A
// name with an old file is renamed back over, so it never goes missing.
void roll_back(const fs::path& destination, const fs::path& previous, const std::vector<std::string>& in,
               const std::vector<std::string>& aside) {
  // Names that have an old file are left out of the unlinking below, because the rename back
  // replaces them in one step. Unlinking them first would open a moment without a file.
  const std::set<std::string> had(aside.begin(), aside.end());
  for (auto name = in.rbegin(); name != in.rend(); ++name) {
    if (!had.contains(*name)) ::unlink((destination / *name).c_str());
  }
  // Errors are passed over because a journal may name a move that was never made: the source is
  // then missing and the old file is still in place. Where the old file was linked aside and not
  // yet replaced, both names are one file; `rename` then does nothing, and the spare link goes
  // with the previous-version folder.
  for (const auto& name : aside) ::rename((previous / name).c_str(), (destination / name).c_str());
  sync_folder(destination);
  // The folder goes last. Until then its journal and the old files still in it let a later
  // recovery repeat an interrupted roll-back, and files already put back are simply not found
  // there any more.
  remove_all_quietly(previous);
}

// Takes out what the builders made for the old version and the new one lacks; a file of another
// kind stays. With old names "samples/a.wav", "samples/b.wav" and "notes.txt" and the single new
// name "samples/a.wav", just "samples/b.wav" is deleted.
void drop_stale_generated(const fs::path& destination, const std::vector<std::string>& old_names,
                          const std::vector<std::string>& new_names) {
  const std::set<std::string> fresh(new_names.begin(), new_names.end());
  for (const auto& name : old_names) {
    if (!fresh.contains(name) && generated_file(name)) ::unlink((destination / name).c_str());
  }
}

// An instrument's folder, made if need be, with its writer lock held.
struct HeldFolder {
  fs::path path;
  vorn_base::file_lock::Held lock;
};

// The folder has to exist before its lock can be taken, so a publish that fails later can leave a
// new, empty instrument folder behind.
Result<HeldFolder> held_folder(const Library& library, std::string_view id) {
  auto made = library.ensure_dir(library.root(), library.instruments() / std::string(id));
  if (!made) return std::unexpected(std::move(made.error()));
  auto held = hold(*made);
  if (!held) return std::unexpected(std::move(held.error()));
  return HeldFolder{std::move(*made), std::move(*held)};
}

// One publish into `destination` under way: its previous-version folder with
// the held lock and the journal, made before anything moves; the names put
// aside and moved in so far, which a failure puts back; and its renames,
// counted for the test seam.
struct Underway {
  // A reference, so the `Library` must outlive the publish.
  const Library& library;
  fs::path destination;
  fs::path previous;
  lib::RenameFn rename;
  // Held until this object is destroyed. `recover_publishes` in another process fails to take it
  // and leaves the running publish alone.
  Fd lock;
  std::optional<Journal> journal;
  std::vector<std::string> aside;
  std::vector<std::string> in;
  std::size_t renames = 0;

  // The hidden folder lies inside the destination, so putting a file aside is normally a rename
  // within one file system. Its name is unique per publish, which keeps it apart from the
  // leftovers of an interrupted one.
  Underway(const Library& owner, const fs::path& into)
      : library(owner),
        destination(into),
        previous(into / (std::string(previous_prefix) + lib::unique())),
        rename(owner.publish_rename != nullptr ? owner.publish_rename : &::rename) {}

  // The order is folder, lock, journal: recovery reads a journal only after it has taken the lock,
  // so it cannot act on one that is still being filled. The early returns go through `kept` with
  // both name lists still empty, so they undo no more than the folder itself.
  static Result<Underway> begin(const Library& library, const fs::path& destination) {
    Underway run(library, destination);
    if (::mkdir(run.previous.c_str(), 0777) != 0) return run.kept(at_path(run.previous, errno));
    run.lock = Fd(::open((run.previous / std::string(lock_name)).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!run.lock || !try_lock(run.lock)) return run.kept(at_path(run.previous, errno));
    auto journal = Journal::open(run.previous);
    if (!journal) return run.kept(at_path(run.previous, journal.error()));
    run.journal.emplace(std::move(*journal));
    return run;
  }

  // The error, once the old files are back.
  std::unexpected<ToolError> kept(ToolError error) {
    // Works from the lists in memory, which hold completed moves only, while recovery after a
    // crash has to work from the journal's intentions.
    roll_back(destination, previous, in, aside);
    return std::unexpected(std::move(error).with(Value{{"previous_version", "kept"}}));
  }

  void stepped() {
    // Putting a file aside and moving one in each count as a step, so replacing one existing file
    // counts two.
    ++renames;
    if (library.after_publish_step != nullptr) library.after_publish_step(renames);
  }

  // Where `name` goes: its folders made below the destination, and never a link.
  Result<fs::path> target_of(const std::string& name) const {
    // The name may have folders of its own, as in "samples/a.wav", so its parent is made first.
    // The target is then built on the path `ensure_dir` returned, and the last part is checked for
    // a link separately.
    const fs::path target_path = destination / name;
    auto parent = library.ensure_dir(library.root(), target_path.parent_path());
    if (!parent) return std::unexpected(std::move(parent.error()));
    fs::path target = *parent / target_path.filename();
    if (is_link(target)) return std::unexpected(link_refused(target));
    return target;
  }

  // The old file at `target` moved into the previous-version folder, or,
  // with `keep_name`, linked there so that the new one can be renamed over it.
  Result<void> put_aside(const std::string& name, const fs::path& target, bool keep_name) {
    const fs::path put = previous / name;
    std::error_code ec;
    fs::create_directories(put.parent_path(), ec);
    if (ec) return std::unexpected(ToolError::make(target.string() + ": " + ec.message()));
    // The note comes before the move. If the process dies between the two, the journal names a
    // file that is not in the previous-version folder, which `roll_back` tolerates; the other
    // order could strand an old file that no line mentions.
    if (!journal->note(aside_entry, name)) return std::unexpected(at_path(target, errno));
    // A rename takes the name away from the destination, a hard link leaves it there. With the
    // link a reader finds the old file until the new one is renamed over it.
    const int moved = keep_name ? ::link(target.c_str(), put.c_str()) : rename(target.c_str(), put.c_str());
    if (moved != 0) return std::unexpected(at_path(target, errno));
    // Recorded only after the move has succeeded, so `kept` does not try to restore a file that
    // was never taken.
    aside.push_back(name);
    stepped();
    return {};
  }
};

}  // namespace

Result<fs::path> Library::write_atomic(const fs::path& base, std::string_view name, std::string_view contents) const {
  auto written = write_file(base, name, contents, false);
  if (!written) return std::unexpected(std::move(written.error()));
  // The inner optional is empty only when `fresh` is set, and here it is false, so both
  // dereferences hold a value.
  return std::move(**written);
}

Result<std::optional<fs::path>> Library::write_new(const fs::path& base, std::string_view name,
                                                   std::string_view contents) const {
  return write_file(base, name, contents, true);
}

// Writes a hidden temporary file beside the target and lets `write_file_atomically` put it in
// place. An empty optional means that `fresh` was asked for and the name was already taken; other
// failures come back as errors.
Result<std::optional<fs::path>> Library::write_file(const fs::path& base, std::string_view name,
                                                    std::string_view contents, bool fresh) const {
  // Checked before the name is joined to `base`, because a ".." part or a leading slash would lead
  // out of it.
  if (!plain_relative_name(name)) {
    return std::unexpected(ToolError::make("'" + std::string(name) +
                                           "' is not a plain relative file name (no '..', no leading '/', no hidden "
                                           "names)"));
  }
  const fs::path target = base / std::string(name);
  auto folder = ensure_dir(root_, target.parent_path());
  if (!folder) return std::unexpected(std::move(folder.error()));
  const fs::path final_path = *folder / target.filename();
  if (is_link(final_path)) return std::unexpected(link_refused(final_path));

  vorn_base::AtomicWriteOptions options;
  // The temporary file sits in the target's own folder so that the final rename stays on one file
  // system. For "definition.json" and a unique part "412-3" it is
  // ".definition.json.vorn-mcp-412-3.tmp"; the leading dot keeps it from passing as a plain file
  // name.
  options.temp = *folder / ("." + target.filename().string() + ".vorn-mcp-" + lib::unique() + ".tmp");
  options.mode = 0666;
  options.data_sync = true;
  options.no_replace = fresh;
  if (auto written = vorn_base::write_file_atomically(final_path, contents, options); !written) {
    if (fresh && vorn_base::already_exists(written.error())) return std::nullopt;
    return std::unexpected(ToolError::make(final_path.string() + ": " + written.error().description()));
  }
  return final_path;
}

// Copies one file at a time through memory, each written by `write_atomic`, and returns the names
// copied. On a failure the files copied so far stay in `to`, so the caller has to discard that
// folder.
Result<std::vector<std::string>> Library::copy_files(const fs::path& from, const fs::path& to,
                                                     const std::vector<std::string>& skip) const {
  std::vector<std::string> copied;
  for (const auto& file : files(from)) {
    // `skip` holds whole relative paths, compared exactly; naming a folder does not skip the files
    // in it.
    if (std::find(skip.begin(), skip.end(), file.path) != skip.end()) continue;
    const fs::path source = from / file.path;
    auto opened = lib::open_under(from, file.path);
    if (!opened) return std::unexpected(ToolError::make(source.string() + ": " + opened.error().message));
    auto bytes = lib::read_all(*opened, lib::no_byte_limit);
    if (!bytes) return std::unexpected(ToolError::make(source.string() + ": " + bytes.error().message));
    if (auto written = write_atomic(to, file.path, *bytes); !written) return std::unexpected(std::move(written.error()));
    copied.push_back(file.path);
  }
  return copied;
}

Result<Staging> Library::staging() const {
  auto dir = ensure_dir(root_, instruments_ / std::string(staging_folder) / lib::unique());
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path pending = *dir / std::string(lock_pending_name);
  // The lock is taken under another name first. If ".lock" were visible before it was held, a
  // cleaning in another process could take it and delete the new folder. While ".lock" is missing,
  // the cleaning waits for the folder to grow old.
  Fd lock(::open(pending.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!lock) return std::unexpected(at_path(*dir, errno));
  if (!try_lock(lock)) return std::unexpected(ToolError::make(dir->string() + ": cannot lock: " + std::strerror(errno)));
  // ".lock" appears only once it is held.
  if (::rename(pending.c_str(), (*dir / std::string(lock_name)).c_str()) != 0) {
    return std::unexpected(at_path(*dir, errno));
  }
  // The lock belongs to the open file, not to its name, so it survives the rename and ends when
  // the descriptor is closed, also when the process dies.
  return Staging{std::move(*dir), std::move(lock)};
}

void Library::clean_staging() const {
  recover_publishes();
  const fs::path parent = instruments_ / std::string(staging_folder);
  const Fd folder(vorn_base::open_real_folder(parent));
  if (!folder) {
    if (is_link(parent)) std::cerr << "vorn-mcp: " << link_refused(parent).message << "\n";
    return;
  }
  // The names are gathered before the first deletion, so the folder is not being read while it
  // changes.
  for (const std::string& name : entry_names(folder)) {
    if (!unique_name(name)) continue;  // only the server's own staging folders
    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A plain file or a link under such a name has no lock to ask, so its age decides. `unlinkat`
    // removes a link itself and not what it points to.
    if (!S_ISDIR(st.st_mode)) {
      if (old(st)) ::unlinkat(folder.get(), name.c_str(), 0);
      continue;
    }
    const Fd entry(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) continue;
    Fd lock(::openat(entry.get(), std::string(lock_name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock) {
      // Without a ".lock" the owner may still be between making the folder and renaming the lock
      // into place, so only an old folder goes. An error other than a missing file says nothing
      // about the owner, and the folder stays.
      if (errno == ENOENT && old(st)) vorn_base::remove_tree_at(folder.get(), name.c_str());
      continue;
    }
    // The lock stays held while the tree is removed, until this turn of the loop ends.
    if (try_lock(lock)) vorn_base::remove_tree_at(folder.get(), name.c_str());  // its owner has ended
  }
}

// Looks through each instrument for previous-version folders whose lock is free and settles them:
// forward if the new definition had landed, back if not. Both ways end by removing the folder, so
// a settled publish is not met again.
void Library::recover_publishes() const {
  for (const auto& instrument : lib::instrument_folders(instruments_)) {
    std::error_code ec;
    fs::directory_iterator it(instrument.path, ec);
    // Collected first, because settling a publish removes entries from the very folder the
    // iterator walks.
    std::vector<fs::path> previous;
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      if (it->path().filename().string().starts_with(previous_prefix)) previous.push_back(it->path());
    }
    for (const fs::path& folder : previous) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      Fd lock(::open((folder / std::string(lock_name)).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!lock) {
        // Still being set up, or died before anything moved.
        if (errno == ENOENT && old(st)) remove_all_quietly(folder);
        continue;
      }
      if (!try_lock(lock)) continue;  // a publish is running
      const Entries entries = read_journal(folder);
      // The two forms of publish leave different proof. A listed one keeps the old
      // "definition.json" in place until the new one replaces it, so the file's presence shows
      // nothing and the "landed" line decides. The other form moves the old definition away before
      // it notes the new one, so a noted name together with a present file means the new one has
      // arrived.
      const bool landed =
          entries.listed ? entries.landed
                         : std::find(entries.in.begin(), entries.in.end(), "definition.json") != entries.in.end() &&
                               is_file(instrument.path / "definition.json");
      if (!landed) {
        roll_back(instrument.path, folder, entries.in, entries.aside);
        std::cerr << "vorn-mcp: rolled back an interrupted publish of " << instrument.path.string()
                  << " to its previous files\n";
        continue;
      }
      if (entries.listed) {
        // The list holds the dropped and the pruned names alike. The dropped ones were already put
        // aside before the definition moved, and unlinking a missing name does no harm.
        for (const auto& name : entries.drop) ::unlink((instrument.path / name).c_str());
      } else {
        std::vector<std::string> present;
        for (auto& found : files(instrument.path)) present.push_back(std::move(found.path));
        // In this form a line is noted for each new file and the definition comes last, so once it
        // has landed `entries.in` is the complete list of new names.
        drop_stale_generated(instrument.path, present, entries.in);
      }
      remove_all_quietly(folder);
      std::cerr << "vorn-mcp: finished an interrupted publish of " << instrument.path.string() << "\n";
    }
  }
}

Result<std::vector<std::string>> Library::publish(const fs::path& staged, std::string_view id) const {
  // The check runs before the instrument's folder is made or locked, so a refused version leaves
  // the library as it was.
  Checked checked = seam().check_folder(staged);
  if (auto* rejected = std::get_if<Rejection>(&checked)) return std::unexpected(refusal(*rejected));

  auto held = held_folder(*this, id);
  if (!held) return std::unexpected(std::move(held.error()));
  const fs::path& destination = held->path;

  // Listed before anything moves; afterwards the old and new files could no longer be told apart
  // when the stale ones are dropped.
  std::vector<std::string> old_names;
  for (auto& found : files(destination)) old_names.push_back(std::move(found.path));
  std::vector<std::string> new_names;
  for (auto& found : files(staged)) new_names.push_back(std::move(found.path));
  // Moves "definition.json" to the end and keeps the order of the others, so the definition does
  // not arrive before the files it names.
  std::stable_partition(new_names.begin(), new_names.end(), [](const std::string& n) { return n != "definition.json"; });

  auto begun = Underway::begin(*this, destination);
  if (!begun) return std::unexpected(std::move(begun.error()));
  Underway& run = *begun;
  // Puts the new previous-version folder's own entry on disk before the first move, since after a
  // power loss recovery has to find it by name.
  sync_folder(destination);

  for (const std::string& name : new_names) {
    auto placed = run.target_of(name);
    if (!placed) return run.kept(std::move(placed.error()));
    const fs::path& target = *placed;
    // The old file is renamed away here, so for a moment the name is missing. The listed form
    // avoids that gap by linking.
    if (is_file(target)) {
      if (auto ok = run.put_aside(name, target, false); !ok) return run.kept(std::move(ok.error()));
    }
    if (!run.journal->note(in_entry, name)) return run.kept(at_path(target, errno));
    if (auto moved = lib::move_file_with(staged / name, target, run.rename); !moved) {
      return run.kept(ToolError::make(target.string() + ": " + moved.error().message()));
    }
    // Added after the move, so a failed move is not undone as if it had been made.
    run.in.push_back(name);
    run.stepped();
  }
  remove_all_quietly(run.previous);
  drop_stale_generated(destination, old_names, new_names);
  return new_names;
}

Result<bool> Library::publish(const fs::path& staged, std::string_view id, const Listed& listed) const {
  // The landing of the definition is what marks the whole publish as done, so files listed after
  // it would fall outside the roll-back.
  VORN_INVARIANT(!listed.files.empty() && listed.files.back() == "definition.json",
                 "a listed publish moves definition.json last");
  auto held = held_folder(*this, id);
  if (!held) return std::unexpected(std::move(held.error()));
  const fs::path& destination = held->path;
  struct stat there {};
  // `lstat` counts a link as taken too. The test runs under the writer lock and before the
  // previous-version folder is made, so returning here has nothing to undo.
  if (listed.fresh && ::lstat((destination / "definition.json").c_str(), &there) == 0) return false;

  auto begun = Underway::begin(*this, destination);
  if (!begun) return std::unexpected(std::move(begun.error()));
  Underway& run = *begun;
  if (!run.journal->note(listed_entry, "")) return run.kept(at_path(run.previous, errno));
  // Noted in advance so that recovery can finish the deletions after a crash. The lines have no
  // effect unless "landed" follows; a roll-back ignores them.
  for (const auto* names : {&listed.dropped, &listed.pruned}) {
    for (const auto& name : *names) {
      if (!run.journal->note(drop_entry, name)) return run.kept(at_path(run.previous, errno));
    }
  }
  sync_folder(destination);

  // New names go in one journal note: undoing one that never moved only
  // unlinks a name nothing else writes while the folder's lock is held.
  std::vector<std::string> fresh_names;
  for (const std::string& name : listed.files) {
    struct stat st {};
    if (name != "definition.json" && ::lstat((destination / name).c_str(), &st) != 0 && errno == ENOENT) {
      fresh_names.push_back(name);
    }
  }
  if (!run.journal->note_all(in_entry, fresh_names)) return run.kept(at_path(run.previous, errno));
  const std::set<std::string> noted(fresh_names.begin(), fresh_names.end());
  // Example: files "samples/a.wav" (new), "summary.txt" (existing) and "definition.json"
  // (existing), with "samples/b.wav" dropped. The journal reads: listed, drop samples/b.wav, in
  // samples/a.wav, aside summary.txt, in summary.txt, aside samples/b.wav, aside definition.json,
  // in definition.json, landed. That makes six counted steps.
  for (const std::string& name : listed.files) {
    const bool definition = name == "definition.json";
    if (definition) {
      for (const std::string& dropped : listed.dropped) {
        const fs::path target = destination / dropped;
        struct stat st {};
        // A dropped name that is missing or is not a regular file is passed over, not treated as a
        // failure.
        if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        // Renamed and not linked, since no new file will take this name. It has to be gone when
        // the new definition appears.
        if (auto ok = run.put_aside(dropped, target, false); !ok) return run.kept(std::move(ok.error()));
      }
    }
    auto placed = run.target_of(name);
    if (!placed) return run.kept(std::move(placed.error()));
    const fs::path& target = *placed;
    if (is_file(target)) {
      if (auto ok = run.put_aside(name, target, true); !ok) return run.kept(std::move(ok.error()));
    }
    // Left over for a note of their own are the definition and names that already existed. For a
    // replaced file the "aside" line precedes this one, so a roll-back restores it and does not
    // unlink it.
    if (!noted.contains(name) && !run.journal->note(in_entry, name)) return run.kept(at_path(target, errno));
    if (definition && listed.fresh) {
      // Another writer's definition may have appeared since the test at the top. This move refuses
      // to replace it, where a plain rename would overwrite it silently.
      if (auto moved = vorn_base::move_no_replace(staged / name, target); !moved) {
        if (vorn_base::already_exists(moved.error())) {
          // Losing the race is an answer and not an error, so the old files are put back directly,
          // without the error that `kept` would return.
          roll_back(destination, run.previous, run.in, run.aside);
          return false;
        }
        return run.kept(ToolError::make(target.string() + ": " + moved.error().description()));
      }
    } else if (auto moved = lib::move_file_with(staged / name, target, run.rename); !moved) {
      return run.kept(ToolError::make(target.string() + ": " + moved.error().message()));
    }
    run.in.push_back(name);
    run.stepped();
  }
  if (!run.journal->note(landed_entry, "")) {
    // The definition is in; a later start must not take it back out.
    std::cerr << "vorn-mcp: could not note the end of a publish of " << destination.string() << "\n";
  }
  // Pruned files stay until now because the old definition may still name them, and before this
  // point a failure would have brought it back. The dropped files vanish with the previous-version
  // folder on the next line.
  for (const std::string& name : listed.pruned) ::unlink((destination / name).c_str());
  remove_all_quietly(run.previous);
  sync_folder(destination);
  return true;
}

Result<fs::path> Library::remove_instrument(std::string_view id) const {
  if (auto ok = check_instrument_id(id, "id"); !ok) return std::unexpected(std::move(ok.error()));
  const fs::path folder = instruments_ / std::string(id);
  struct stat st {};
  // A link to a folder counts as an instrument too. The rename below then moves the link into the
  // trash and leaves the folder it points to where it is.
  const bool present = ::lstat(folder.c_str(), &st) == 0 &&
                       (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && fs::is_directory(folder)));
  if (!present) return std::unexpected(ToolError::arg("id", "no library instrument '" + std::string(id) + "'"));
  auto trash = ensure_dir(root_, instruments_ / std::string(trash_folder));
  if (!trash) return std::unexpected(std::move(trash.error()));
  // Held open as the real folder it was found to be: the rename and the
  // pruning go through this descriptor, never through a link put there since.
  const Fd bin(vorn_base::open_real_folder(*trash));
  if (!bin) {
    if (is_link(*trash)) return std::unexpected(link_refused(*trash));
    return std::unexpected(at_path(*trash, errno));
  }
  // Waits its turn with the publishes, which hold the same lock, so that an instrument is not
  // moved away in the middle of one.
  auto held = hold(folder);
  if (!held) return std::unexpected(std::move(held.error()));
  const std::string name = trash_stamp() + "-" + std::string(id) + "-" + lib::unique();
  const fs::path entry = *trash / name;
  // A single rename, so the instrument leaves the library whole or, on an error, stays as it was.
  if (::renameat(AT_FDCWD, folder.c_str(), bin.get(), name.c_str()) != 0) return std::unexpected(at_path(folder, errno));

  std::vector<std::string> entries;
  for (std::string& found : entry_names(bin)) {
    // Entries with names of another shape are neither counted nor deleted.
    if (trash_name(found)) entries.push_back(std::move(found));
  }
  std::sort(entries.begin(), entries.end());
  // The oldest come first after the sort. With 23 entries the loop deletes indexes 0 to 2 and
  // keeps 20. Adding to `i` instead of subtracting from the size avoids an unsigned wrap when
  // there are fewer than 20.
  for (std::size_t i = 0; i + trash_kept < entries.size(); ++i) vorn_base::remove_tree_at(bin.get(), entries[i].c_str());
  return entry;
}

}  // namespace vorn_mcp::library
