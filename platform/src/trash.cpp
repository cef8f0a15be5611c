/*
 * Moves an item into a Trash folder by renaming it, never by copying. `move_to_trash` makes the
 * path absolute, compares device numbers to choose between the home Trash and one at the top of
 * the item's own file system, writes the record, then renames the item under the name that the
 * record claimed. The order matters: the exclusively created record reserves the name, and a
 * failed rename takes it back. Errors travel as errno values until `failed` turns them into text.
 */
#include "platform/src/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/src/os_error.h"
#include "platform/src/folders.h"
#include "platform/src/uri.h"

namespace vorn_platform::trash {
namespace fs = std::filesystem;

namespace {

vorn_base::Result<void> failed(int error) { return std::unexpected(vorn_base::os_error_text(error)); }

std::string now_text() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
  return buffer;
}

// The folder and its parents; the error, or 0.
int make_folder(const fs::path& folder) {
  std::error_code ec;
  // `create_directories` gives true only when it made the folder, so one that was already there
  // keeps its mode.
  if (fs::create_directories(folder, ec)) ::chmod(folder.c_str(), 0700);
  return ec ? ec.value() : 0;
}

int make_trash(const fs::path& trash) {
  if (const int error = make_folder(trash / "files")) return error;
  return make_folder(trash / "info");
}

// The top of the file system that holds `folder`.
fs::path top_of(fs::path folder, dev_t device) {
  // Climbs while the parent is on the same device: with a file system mounted at /mnt/usb,
  // /mnt/usb/a/b ends at /mnt/usb. The root is its own parent, which ends the loop there.
  while (folder.has_parent_path() && folder.parent_path() != folder) {
    struct stat st {};
    if (::stat(folder.parent_path().c_str(), &st) != 0 || st.st_dev != device) break;
    folder = folder.parent_path();
  }
  return folder;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    // A signal before any byte was written is no failure; a short write just goes on with the
    // rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

fs::path home_trash() {
  const auto home = home_folder();
  return data_home(home.value_or(fs::path("/"))) / "Trash";
}

vorn_base::Result<void> move_to_trash(const fs::path& given) {
  std::error_code ec;
  const fs::path item = fs::absolute(given, ec).lexically_normal();
  if (ec) return failed(ec.value());
  struct stat st {};
  // `lstat` looks at a link itself, so a link whose target is gone can still be trashed.
  if (::lstat(item.c_str(), &st) != 0) return failed(errno);
  const fs::path parent = item.parent_path();
  struct stat parent_st {};
  if (::stat(parent.c_str(), &parent_st) != 0) return failed(errno);
  const std::string name = item.filename().string();
  // The root, for one, has no file name and stops here.
  if (name.empty() || name == "." || name == "..") return failed(EINVAL);

  fs::path trash = home_trash();
  std::string recorded = item.string();
  if (const int error = make_trash(trash)) return failed(error);
  struct stat trash_st {};
  if (::stat(trash.c_str(), &trash_st) != 0) return failed(errno);
  // The parent's device is compared, since a rename takes the entry out of the parent folder.
  if (trash_st.st_dev != parent_st.st_dev) {
    // Another file system: its own Trash at its top, paths in the record
    // relative to that top.
    const fs::path top = top_of(parent, parent_st.st_dev);
    trash = top / (".Trash-" + std::to_string(::getuid()));
    if (const int error = make_trash(trash)) return failed(error);
    recorded = item.lexically_relative(top).string();
  }

  // The record is made first, exclusively, and claims the name.
  const std::string record = "[Trash Info]\nPath=" + uri::percent_encoded(recorded) + "\nDeletionDate=" + now_text() + "\n";
  for (int n = 1; n < 10000; ++n) {
    // A taken name gets a number: "a.txt", then "a.txt.2", up to "a.txt.9999".
    const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    const fs::path info = trash / "info" / (candidate + ".trashinfo");
    const int fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return failed(errno);
    }
    const bool written = write_all(fd, record);
    // Saved before `close` and `unlink`, which may overwrite errno.
    const int write_error = errno;
    ::close(fd);
    if (!written) {
      ::unlink(info.c_str());
      return failed(write_error ? write_error : EIO);
    }
    const fs::path target = trash / "files" / candidate;
    // An entry in "files" without a record still blocks the name: the rename then fails with
    // EEXIST instead of replacing it, the record is withdrawn and the next number is tried.
    if (::renameat2(AT_FDCWD, item.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      const int error = errno;
      ::unlink(info.c_str());
      if (error == EEXIST) continue;
      return failed(error);
    }
    return {};
  }
  return failed(EEXIST);
}

}  // namespace vorn_platform::trash
