// The staged folder of a master or a song copy. Its lock is an flock on the
// folder's own descriptor: the system lets it go when the holder dies, in any
// pid namespace, so a cleaner never needs to guess from a pid whether the
// folder's writer is alive.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "mcp/src/tools/mastering/mastering.h"
#include "native-audio/src/bounce/publish.h"

namespace vorn_mcp::tools::mastering {

namespace fs = std::filesystem;

namespace {

constexpr const char* staged_files[] = {"master.wav", "song.vornsong"};

std::atomic<std::uint64_t>& counter() {
  static std::atomic<std::uint64_t> next{0};
  return next;
}

int open_folder(int at, const char* name) {
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the folder open at `fd` holds nothing but the staged files, each a
// regular file (no link, no folder).
bool only_staged_files(int fd) {
  const int listing = ::dup(fd);
  if (listing < 0) return false;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    ::close(listing);
    return false;
  }
  bool only = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    bool known = false;
    for (const char* file : staged_files) known = known || name == file;
    struct stat info{};
    if (!known || ::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) {
      only = false;
      break;
    }
  }
  ::closedir(dir);
  return only;
}

}  // namespace

std::expected<Staged, std::error_code> Staged::create(const fs::path& folder) {
  for (;;) {
    const std::uint64_t n = counter().fetch_add(1, std::memory_order_relaxed);
    const fs::path path =
        folder / (std::string(staged_prefix) + std::to_string(::getpid()) + "-" + std::to_string(n));
    if (::mkdir(path.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    const int fd = open_folder(AT_FDCWD, path.c_str());
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Someone cleaning took it first: it is theirs to remove.
      ::close(fd);
      continue;
    }
    // A cleaner that saw the folder unlocked before the lock may have removed
    // it meanwhile: then this is not the folder at `path` any more.
    struct stat held{};
    struct stat named{};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    return Staged(path, fd);
  }
}

Staged::Staged(Staged&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

Staged::~Staged() {
  if (fd_ < 0) return;
  for (const char* file : staged_files) ::unlinkat(fd_, file, 0);
  ::rmdir(path_.c_str());
  ::close(fd_);
}

std::expected<fs::path, error::ToolError> publish_numbered(const fs::path& file, const fs::path& folder,
                                                          std::string_view stem, std::string_view extension,
                                                          const std::atomic<bool>& cancelled,
                                                          std::string_view cancelled_text) {
  const auto check = [&]() -> vorn_base::Result<void> {
    if (cancelled.load()) return std::unexpected(std::string(cancelled_text));
    return {};
  };
  for (std::uint64_t n = 1;; ++n) {
    const std::string name =
        std::string(stem) + (n == 1 ? std::string() : " " + std::to_string(n)) + std::string(extension);
    const fs::path target = folder / name;
    if (cancelled.load()) return std::unexpected(error::ToolError::make(std::string(cancelled_text)));
    auto moved = vorn_native_audio::bounce::publish::publish_new(file, target, check);
    if (moved) return target;
    if (moved.error().error != EEXIST) return std::unexpected(error::ToolError::make(std::move(moved.error().message)));
  }
}

std::size_t clean_staged(const fs::path& folder) {
  const int parent = open_folder(AT_FDCWD, folder.c_str());
  if (parent < 0) return 0;
  std::vector<std::string> names;
  if (const int listing = ::dup(parent); listing >= 0) {
    if (DIR* dir = ::fdopendir(listing)) {
      while (const dirent* entry = ::readdir(dir))
        if (std::string_view(entry->d_name).starts_with(staged_prefix)) names.emplace_back(entry->d_name);
      ::closedir(dir);
    } else {
      ::close(listing);
    }
  }
  std::size_t removed = 0;
  for (const std::string& name : names) {
    const int fd = open_folder(parent, name.c_str());
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && only_staged_files(fd)) {
      for (const char* file : staged_files) ::unlinkat(fd, file, 0);
      if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    ::close(fd);
  }
  ::close(parent);
  return removed;
}

}  // namespace vorn_mcp::tools::mastering
