// The walk that copies and inventories a Library, the verified copy, the
// guard and the snapshot.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/src/atomic_write.h"
#include "base/src/debug_text.h"
#include "base/src/fd.h"
#include "base/src/os_error.h"
#include "desktop/src/update/backup/backup.h"
#include "native-window/src/view/library.h"
#include "vorn-file/src/hash.h"

namespace vorn_desktop::update::backup {

namespace fs = std::filesystem;

namespace {

// One mebibyte: the size of the read buffer and the most asked of the kernel in one copy call.
constexpr std::size_t chunk = 1u << 20;

// Regular files the running app keeps for itself: sockets' names, lock files
// and the session's own marks are not the user's work.
constexpr std::string_view skipped_paths[] = {"agent.sock",       "agent-socket",      ".import.lock",
                                              "settings.lock",    "agent-session",     "skill-runs.lock",
                                              "songs/index.lock", "current-loop.lock", "agent-session.sock"};

// The listed paths match only as a whole from the top of the walk, so "songs/index.lock" is left
// out but "old/index.lock" is kept. ".DS_Store" is left out at every depth. walk_into asks this
// for regular files only, so a folder with a listed name is still walked.
bool skipped(const std::string& relative, const std::string& name) {
  if (name == ".DS_Store") return true;
  for (std::string_view path : skipped_paths)
    if (relative == path) return true;
  return false;
}

std::unexpected<std::string> io(int error) { return std::unexpected(vorn_base::os_error_text(error)); }
std::unexpected<std::string> io(const std::error_code& error) {
  return std::unexpected(vorn_base::os_error_text(error.value()));
}
std::unexpected<std::string> said(std::string_view text) { return std::unexpected(std::string(text)); }

std::string quoted(const std::string& text) { return vorn_base::debug_quoted(text); }

using vorn_base::Fd;

// Copies the rest of `from` into `to` from its start: in the kernel where it
// can, by reads and writes where it cannot. The bytes copied, or an errno.
std::expected<std::uint64_t, int> copy_all(int from, int to, std::vector<char>& buffer) {
  // file_into has already read this descriptor to its end for the hash; without the rewind nothing
  // would be left to copy.
  if (::lseek(from, 0, SEEK_SET) != 0) return std::unexpected(errno);
  std::uint64_t copied = 0;
  bool kernel = true;
  for (;;) {
    if (kernel) {
      // Null offsets make the kernel use and advance the positions of both descriptors. The read
      // and write path below can therefore take over in the middle of a file without seeking.
      const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, chunk, 0);
      if (n > 0) {
        copied += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) return copied;
      if (errno == EINTR) continue;
      // These errors mean that this pair of files, or this kernel, cannot do the copy in the
      // kernel. Others, such as a full disk, are returned.
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EPERM)
        return std::unexpected(errno);
      kernel = false;
    }
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n == 0) return copied;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A write may take fewer bytes than offered. If 4096 of 1048576 are taken, the next turn
    // offers the remaining 1044480 from that point.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      done += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
}

// Reads the file twice through one descriptor, first to hash it and then to copy it, and holds
// both passes to the size taken at the start. The inventory entry is added last, so a file that
// fails leaves none.
vorn_base::Result<void> file_into(const fs::path& source, const std::string& relative,
                                  const std::optional<fs::path>& target, Inventory& inventory,
                                  std::vector<char>& buffer) {
  // Not a FIFO's reader for ever should the file be swapped for one.
  const Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return io(errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return io(errno);
  // Asked of the open descriptor, because the path may have come to name something else since the
  // walk looked at it.
  if (!S_ISREG(st.st_mode)) {
    return said("Cannot include a link or special file in the Library backup (" + quoted(relative) + ").");
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  vorn_file::hash::Sha256 hasher;
  std::uint64_t read_bytes = 0;
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return io(errno);
    }
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    read_bytes += static_cast<std::uint64_t>(n);
  }
  // A difference means the file grew or shrank while it was being hashed.
  if (read_bytes != size) return said(text::changed);
  if (target) {
    // The copy is made from the descriptor just hashed, so it is that file.
    const Fd out(::open(target->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return io(errno);
    auto copied = copy_all(in.get(), out.get(), buffer);
    if (!copied) return io(copied.error());
    // The file is created with 0600 and gets the source's mode only once its content is in. Unlike
    // the mode given to open, fchmod is not cut down by the umask. A read-only mode does no harm,
    // as the copy is already written.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return io(errno);
    // Catches a change of length between the two passes. A change that keeps the length gets past
    // this, but verified_copy finds it when it hashes the copy and compares that with the digest
    // recorded here.
    if (*copied != size) return said(text::incomplete);
  }
  inventory[relative] = File{size, std::move(hasher).finish()};
  return {};
}

// Goes depth first, moving the source, the relative name and the target down together. The top is
// called with an empty relative name and gets no entry of its own; below it, "songs" and "a.mid"
// make "songs/a.mid". Without a target it only hashes. The first error ends the whole walk and
// leaves whatever was already copied for the caller to discard.
vorn_base::Result<void> walk_into(const fs::path& source, const std::string& relative,
                                  const std::optional<fs::path>& target, Inventory& inventory,
                                  std::vector<char>& buffer) {
  struct stat st {};
  // lstat does not follow links, so a link to a folder is refused as not being a folder.
  if (::lstat(source.c_str(), &st) != 0) return io(errno);
  if (!S_ISDIR(st.st_mode)) return said(text::not_a_folder);
  if (target) {
    if (auto made = private_dir(*target); !made) return std::unexpected(made.error());
  }
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return io(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return io(ec);
    const std::string name = it->path().filename().string();
    const std::string here = relative.empty() ? name : relative + "/" + name;
    const std::optional<fs::path> there = target ? std::optional(*target / name) : std::nullopt;
    // This describes a link itself and not what it points to, so links fall into the refusing
    // branch below.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return io(ec);
    if (status.type() == fs::file_type::regular) {
      if (skipped(here, name)) continue;
      if (auto done = file_into(it->path(), here, there, inventory, buffer); !done) return done;
    } else if (status.type() == fs::file_type::directory) {
      // Recorded before its contents, so an empty folder also appears in the inventory.
      inventory[here] = Directory{};
      if (auto done = walk_into(it->path(), here, there, inventory, buffer); !done) return done;
    } else {
      return said("Cannot include a link or special file in the Library backup (" + quoted(here) + ").");
    }
  }
  // A failed increment turns the iterator into the end iterator and leaves the loop normally.
  // Without this test a half-read folder would pass as complete.
  if (ec) return io(ec);
  return {};
}

// Compares the paths as written, component by component, without asking the file system.
bool same_path(const fs::path& a, const fs::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// One is the other or lies inside it, whole components compared.
bool nested(const fs::path& a, const fs::path& b) {
  // Works in either direction: "/a" and "/a/b" agree until the shorter one ends, which gives true.
  // "/a/x" and "/a/xy" differ in a whole component, which gives false.
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib)
    if (*ia != *ib) return false;
  return true;
}

}  // namespace

// The names are compared before the backups folder is created. The real locations are compared
// afterwards, since canonical needs both folders to exist; that second comparison finds overlaps
// made by links.
vorn_base::Result<fs::path> root(const fs::path& data) {
  const fs::path parent = data.parent_path();
  if (parent.empty() || parent == data) return said(text::no_parent);
  const fs::path backups = parent / std::string(backups_folder);
  if (same_path(backups, data)) return said(text::same_folders);
  if (auto made = private_dir(backups); !made) return std::unexpected(made.error());
  std::error_code ec;
  const bool exists = fs::exists(data, ec);
  if (ec) return io(ec);
  // With no data folder yet there is nothing to resolve, and canonical would fail.
  if (!exists) return backups;
  const fs::path a = fs::canonical(data, ec);
  if (ec) return io(ec);
  const fs::path b = fs::canonical(backups, ec);
  if (ec) return io(ec);
  if (nested(a, b)) return said(text::same_folders);
  return backups;
}

fs::path library_root(const fs::path& data) { return vorn_native_window::view::library::folders(data).root; }

// Identical paths pass even if the folder does not exist. Otherwise both must resolve to the same
// real folder, and a path that cannot be resolved counts as a separate Library.
vorn_base::Result<void> require_local_library(const fs::path& data, const fs::path& library) {
  if (same_path(data, library)) return {};
  std::error_code ea, eb;
  const fs::path a = fs::canonical(data, ea), b = fs::canonical(library, eb);
  if (!ea && !eb && a == b) return {};
  return said(text::separate_library);
}

// Gathers the locks in one guard that the caller keeps for as long as it needs the folder to
// itself. An early return drops the guard with the locks gathered so far.
vorn_base::Result<Guard> exclusive(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return io(errno);
  if (!S_ISDIR(st.st_mode)) return said(text::not_a_folder);
  Guard guard;
  const auto lock = [&](const fs::path& file) -> vorn_base::Result<void> {
    auto held = vorn_base::file_lock::try_acquire(file, true);
    if (!held) {
      // Failing to open the lock file is reported as the system's error; failing to lock an opened
      // one is taken to mean that VORN is running.
      if (!held.error().opened) return io(held.error().error);
      return said(text::running);
    }
    guard.push_back(std::move(*held));
    return {};
  };
  for (const char* name : {"current-loop.lock", "settings.lock"}) {
    if (auto done = lock(folder / name); !done) return std::unexpected(done.error());
  }
  std::error_code ec;
  const fs::path songs = folder / "songs";
  const bool has_songs = fs::exists(songs, ec);
  if (ec) return io(ec);
  if (has_songs) {
    if (::lstat(songs.c_str(), &st) != 0) return io(errno);
    if (!S_ISDIR(st.st_mode)) return said(text::songs_not_folder);
    if (auto done = lock(songs / "index.lock"); !done) return std::unexpected(done.error());
  }
  return guard;
}

// snapshot() builds in a ".snapshot" scratch folder, which stays behind if the process is killed
// before the final move. An empty parent is passed over, as the paths below would otherwise be
// relative to the working directory.
void clear_killed_copies(const fs::path& data) {
  const fs::path parent = data.parent_path();
  if (parent.empty()) return;
  clear_killed_scratch(parent / "VORN Backups", ".snapshot");
  clear_killed_scratch(parent, ".restore");
}

vorn_base::Result<void> walk(const fs::path& source, const std::string& relative, const std::optional<fs::path>& target,
                             Inventory& inventory) {
  // One buffer serves the whole recursion, so deep folders do not each allocate their own.
  std::vector<char> buffer(chunk);
  return walk_into(source, relative, target, inventory, buffer);
}

vorn_base::Result<Inventory> verified_copy(const fs::path& source, const fs::path& target,
                                           const std::optional<Inventory>& expected) {
  std::vector<char> buffer(chunk);
  Inventory copied;
  if (auto done = walk_into(source, "", target, copied, buffer); !done) return std::unexpected(done.error());
  // Compared before the copy is read back, so a source that is not the expected one fails without
  // the second pass.
  if (expected && *expected != copied) return said(text::mismatch);
  // Every file of the copy is read back and hashed again.
  Inventory again;
  if (auto done = walk_into(target, "", std::nullopt, again, buffer); !done) return std::unexpected(done.error());
  if (again != copied) return said(text::mismatch);
  return copied;
}

// Everything is built in a scratch folder inside the backups folder and gets its final name in the
// last step, so a "Library-" name never stands for a half-made snapshot. The scratch folder must
// outlive the move, hence `work` lives to the end.
vorn_base::Result<fs::path> snapshot(const fs::path& data, std::string_view reader, const Clocks& clocks) {
  if (auto local = require_local_library(data, library_root(data)); !local) return std::unexpected(local.error());
  VORN_TRY(backups, root(data));
  VORN_TRY(work, scratch(backups, ".snapshot", clocks.now));
  VORN_TRY(entries, verified_copy(data, work.path() / "Library", std::nullopt));
  VORN_TRY(now, clocks.now());
  Manifest manifest;
  // The clock's value is divided down to milliseconds: 1700000000123456789 becomes 1700000000123,
  // and the folder is then named "Library-1700000000123". Two snapshots within one millisecond
  // want the same name, and the later move reports busy.
  manifest.created_ms = now / 1'000'000;
  manifest.reader = std::string(reader);
  manifest.entries = std::move(entries);
  VORN_TRY(text, write_manifest(manifest));
  vorn_base::AtomicWriteOptions options;
  options.exclusive = true;
  if (auto written = vorn_base::write_file_atomically(work.path() / "snapshot.json", text, options); !written)
    return std::unexpected(written.error().sentence());
  const fs::path final_path = backups / ("Library-" + std::to_string(manifest.created_ms));
  // One step, never over another snapshot that took the name first.
  if (auto moved = vorn_base::move_no_replace(work.path(), final_path); !moved) {
    // The local `text` does not hide the namespace here, because a name before `::` is looked up
    // only as a namespace or type.
    if (vorn_base::already_exists(moved.error())) return said(text::busy);
    return std::unexpected(moved.error().sentence());
  }
  // The scratch folder's name is gone with the move: its drop removes nothing.
  return final_path;
}

}  // namespace vorn_desktop::update::backup
