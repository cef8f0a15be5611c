/*
 * Makes, names, clears and swaps the folders an update needs, letting the file system decide each
 * contest: mkdir who made a folder, flock who may install. Scratch and InstallLock own what they
 * made and give it up in their destructors, and a move empties the source so the clean-up happens
 * once. What a killed run left is cleared later, by process id for scratch folders and under the
 * install lock for staged updates.
 */
#include "desktop/src/update/folders.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <system_error>

#include "base/src/no_follow.h"
#include "base/src/os_error.h"

namespace vorn_desktop::update {

namespace fs = std::filesystem;

namespace {

std::string failed(int error) { return vorn_base::os_error_text(error); }

std::string swap_failed(int error) {
  return "The disk could not switch versions safely. " + failed(error) + ". Try an install folder on a local disk.";
}

}  // namespace

vorn_base::Result<void> private_dir(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  // Kept at once, because the lstat below may overwrite errno and the caller is to hear why mkdir
  // failed.
  const int error = errno;
  if (error == EEXIST) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return std::unexpected(failed(error));
}

Scratch::~Scratch() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

vorn_base::Result<std::uint64_t> system_nanoseconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return std::unexpected(std::string("The system clock is set before 1970."));
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

vorn_base::Result<Scratch> scratch(const fs::path& parent, std::string_view label, const NanoClock& clock) {
  auto now = clock();
  if (!now) return std::unexpected(now.error());
  const fs::path path = parent / (std::string(label) + "-" + std::to_string(::getpid()) + "-" + std::to_string(*now));
  // mkdir fails on a name that exists, so a success means this call made the folder that the
  // Scratch will delete.
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(failed(errno));
  return Scratch(path);
}

// The lambda reads the process id out of an entry's name and answers 0 for a name of another form.
// With label "stage", "stage-412-99" gives 412, while "stage-412" has no second dash and
// "stage-x-412-9" leaves "412-9" where only digits may stand.
void clear_killed_scratch(const fs::path& parent, std::string_view label) {
  vorn_base::clear_stale_folders(parent, [label](std::string_view entry) -> pid_t {
    if (!entry.starts_with(label) || entry.size() <= label.size() || entry[label.size()] != '-') return 0;
    const std::string_view rest = entry.substr(label.size() + 1);
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return 0;
    const std::string_view nanoseconds = rest.substr(dash + 1);
    if (nanoseconds.empty() || nanoseconds.find_first_not_of("0123456789") != std::string_view::npos) return 0;
    return vorn_base::process_id_of(rest.substr(0, dash));
  });
}

vorn_base::Result<InstallLock> InstallLock::acquire(const fs::path& folder) {
  const fs::path path = folder / std::string(install_lock_name);
  // The file is the lock's name only while it names the locked file: a
  // holder that removed it as another opened it leaves that one locking an
  // orphan, so the name is checked after the lock and the open retried once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_NOFOLLOW refuses a link at this name, and O_CLOEXEC keeps the descriptor, and with it the
    // lock, out of programs this process executes.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(std::string(install_busy));
    // flock belongs to the open file and not to the process, so a second acquire in the same
    // process, which opens the file anew, is refused too.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return std::unexpected(std::string(install_busy));
    }
    struct stat held {}, named {};
    if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
        held.st_dev != named.st_dev) {
      ::close(fd);
      continue;
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied first, so a shorter id leaves nothing of a longer one: "97" written over "41234"
    // would keep old digits behind it.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      ::unlink(path.c_str());
      ::close(fd);
      return std::unexpected(std::string(install_busy));
    }
    // Holding the lock, no other install of this folder is alive: what a
    // killed one staged is nobody's now.
    std::error_code ec;
    for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      // is_directory follows links, so is_symlink is asked as well: a link with this prefix is
      // left alone.
      if (it->path().filename().string().starts_with(".vorn-update-") && it->is_directory(ec) && !it->is_symlink(ec)) {
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
      }
    }
    return InstallLock(path, fd);
  }
  return std::unexpected(std::string(install_busy));
}

InstallLock::InstallLock(InstallLock&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::exchange(other.fd_, -1)) {}

// The name goes while the lock is still held. Were the file closed first, another process could
// lock it and then lose its name to this unlink.
InstallLock::~InstallLock() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());
  ::close(fd_);
}

vorn_base::Result<void> exchange(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::lstat(a.c_str(), &sa) != 0) return std::unexpected(swap_failed(errno));
  if (::lstat(b.c_str(), &sb) != 0) return std::unexpected(swap_failed(errno));
  // The system swaps a name with itself and answers success.
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return std::unexpected(swap_failed(EINVAL));
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(swap_failed(errno));
  return {};
}

}  // namespace vorn_desktop::update
