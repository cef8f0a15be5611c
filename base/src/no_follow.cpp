/*
 * Opens folders without following a final symbolic link, and deletes leftovers of processes that
 * have ended. A sweep opens the folder, asks a callback which process id each entry names, and
 * collects the matching names before it deletes any. For a pattern the callback is
 * temporary_writer; for scratch folders it is the caller's own function. Removals go by name
 * relative to the open descriptor, so renaming the folder's path meanwhile does not redirect them.
 */
#include "base/src/no_follow.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace vorn_base {

int open_real_folder(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    // close may overwrite errno, so the cause is kept here and put back for the caller.
    const int error = errno == 0 ? ENOTDIR : errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

void remove_tree_at(int parent, const char* name) {
  // Without AT_REMOVEDIR this removes files and links but refuses a folder, with EISDIR on Linux
  // and EPERM under POSIX. Only those two errors lead on to the descent.
  if (::unlinkat(parent, name, 0) == 0 || (errno != EISDIR && errno != EPERM)) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* dir = ::fdopendir(fd)) {
    // Names are copied out first: d_name lasts only until the next readdir, and deleting during
    // the walk could disturb what readdir returns.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view n = entry->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const std::string& n : names) remove_tree_at(::dirfd(dir), n.c_str());
    ::closedir(dir);
  } else {
    ::close(fd);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

// Signal 0 only checks and delivers nothing. The pid > 0 test matters because kill takes 0 and
// negative ids as process groups.
bool process_alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH); }

namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

pid_t temporary_writer(std::string_view entry, const TemporaryPattern& pattern) {
  // Requires at least one character between the dot and the suffix, which also keeps the length
  // computed below from wrapping around.
  if (entry.size() <= 1 + pattern.suffix.size() || !entry.starts_with('.') || !entry.ends_with(pattern.suffix)) {
    return 0;
  }
  const std::string_view rest = entry.substr(1, entry.size() - 1 - pattern.suffix.size());
  if (pattern.infix.empty()) return 0;
  // The last infix counts, so a file name may contain the infix itself. With infix ".tmp-" and
  // suffix ".x", ".a.json.tmp-412-3.x" has its infix at 6, head "a.json" and tail "412-3", giving
  // 412.
  const std::size_t at = rest.rfind(pattern.infix);
  if (at == std::string_view::npos || at == 0) return 0;
  const std::string_view head = rest.substr(0, at);
  if (!pattern.name.empty() && head != pattern.name) return 0;
  // What follows is the pid, or the pid, "-" and a counter.
  const std::string_view tail = rest.substr(at + pattern.infix.size());
  const std::size_t dash = tail.find('-');
  const std::string_view pid_text = tail.substr(0, dash);
  // Nine digits reach at most 999999999, which fits pid_t and keeps stol from throwing.
  if (!all_digits(pid_text) || pid_text.size() > 9) return 0;
  if (dash != std::string_view::npos && !all_digits(tail.substr(dash + 1))) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid_text)));
}

namespace {

// The entries of the real folder `folder` that `writer_of` names a writer of,
// that writer no longer running and not this process, and that are of `kind`
// when looked at without following a link: removed, a folder with all it
// holds. Gives how many are gone afterwards.
std::size_t clear_dead_writers(const std::filesystem::path& folder, Temporaries kind,
                               const std::function<pid_t(std::string_view entry)>& writer_of) {
  const int fd = open_real_folder(folder);
  if (fd < 0) return 0;
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t writer = writer_of(entry->d_name);
    if (writer <= 0 || writer == ::getpid() || process_alive(writer)) continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (kind == Temporaries::files ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode)) stale.emplace_back(entry->d_name);
  }
  std::size_t removed = 0;
  for (const std::string& name : stale) {
    if (kind == Temporaries::files) {
      if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
      continue;
    }
    remove_tree_at(fd, name.c_str());
    // remove_tree_at reports nothing, so the entry is looked up again and counted only when that
    // lookup fails.
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

std::size_t clear_stale_temporaries(const std::filesystem::path& folder, const TemporaryPattern& pattern,
                                    Temporaries kind) {
  // parent_path() of a bare file name is empty, and opening an empty path fails, so it stands for
  // the current folder.
  return clear_dead_writers(folder.empty() ? std::filesystem::path(".") : folder, kind,
                            [&pattern](std::string_view entry) { return temporary_writer(entry, pattern); });
}

pid_t process_id_of(std::string_view digits) {
  if (!all_digits(digits) || digits.size() > 9) return 0;
  return static_cast<pid_t>(std::stol(std::string(digits)));
}

std::size_t clear_stale_folders(const std::filesystem::path& folder,
                                const std::function<pid_t(std::string_view entry)>& writer_of) {
  return clear_dead_writers(folder, Temporaries::folders, writer_of);
}

}  // namespace vorn_base
