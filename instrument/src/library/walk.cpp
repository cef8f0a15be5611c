/*
 * Lists folders and files from directory entries and metadata, then sorts them, because directory
 * order is not fixed. walk hands the top folder's descriptor to walk_folder, which calls itself
 * for subfolders and fills one shared list, so the file limit covers the whole tree.
 * instrument_folders works by path instead and looks at one level only.
 */
#include "instrument/src/library/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>
#include <tuple>

#include "base/src/unicode.h"
#include "instrument/src/library/files.h"

namespace vorn_instrument::library {
namespace {

Nanoseconds modified_of(const struct stat& st) {
  // The result is unsigned, so a time before the epoch would wrap to a huge value.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<Nanoseconds>(st.st_mtim.tv_sec) * 1000000000u + static_cast<Nanoseconds>(st.st_mtim.tv_nsec);
}

// Walks the folder open as `fd` (taken over). Gives false once the list is full.
bool walk_folder(int fd, const std::string& prefix, int depth, std::vector<Found>& found) {
  // On success the stream owns `fd`, which stays usable for the calls below until closedir closes
  // it.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    // True means go on: a folder that cannot be listed does not end the walk of its siblings.
    return true;
  }
  bool more = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (found.size() >= max_walked_files) {
      more = false;
      break;
    }
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The converted text is for the result only. System calls get the raw entry name, as the
    // converted one may match no file.
    const std::string path = prefix + vorn_base::unicode::lossy_text(name);
    if (S_ISREG(st.st_mode)) {
      if (!hidden_file(name)) found.push_back(Found{path, static_cast<std::uint64_t>(st.st_size), modified_of(st)});
    } else if (S_ISDIR(st.st_mode) && depth < walk_depth && !name.starts_with('.')) {
      // The top folder is depth 1 and the last one entered is depth 4, so "a/b/c/d.wav" is found
      // but a folder "a/b/c/d" is not opened.
      const int child = ::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0 && !walk_folder(child, path + "/", depth + 1, found)) {
        // Leaves the loop rather than returning, so the stream is still closed.
        more = false;
        break;
      }
    }
  }
  ::closedir(dir);
  return more;
}

}  // namespace

bool operator<(const Found& a, const Found& b) {
  return std::tie(a.path, a.bytes, a.modified) < std::tie(b.path, b.bytes, b.modified);
}

std::vector<InstrumentFolder> instrument_folders(const std::filesystem::path& instruments) {
  std::vector<InstrumentFolder> folders;
  std::error_code ec;
  std::filesystem::directory_iterator it(instruments, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = vorn_base::unicode::lossy_text(it->path().filename().native());
    if (name.starts_with('.')) continue;
    std::error_code type_ec;
    // This follows links, and has its own error code so that one broken link does not end the
    // listing.
    if (!std::filesystem::is_directory(it->path(), type_ec)) continue;
    folders.push_back(InstrumentFolder{std::move(name), it->path()});
  }
  std::sort(folders.begin(), folders.end(), [](const InstrumentFolder& a, const InstrumentFolder& b) {
    // Two different raw names can convert to the same text; the path then keeps the order fixed.
    return std::tie(a.name, a.path.native()) < std::tie(b.name, b.path.native());
  });
  // Cut after sorting, so the folders kept are the first by name and not whichever the system
  // listed first.
  if (folders.size() > max_instrument_folders) folders.resize(max_instrument_folders);
  return folders;
}

std::vector<Found> walk(const std::filesystem::path& folder) {
  std::vector<Found> found;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk_folder(fd, "", 1, found);
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace vorn_instrument::library
