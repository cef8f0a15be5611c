/*
 * Turns bytes, whole or piece by piece, into files through POSIX calls, and reports the first step
 * that fails as a WriteFailure. The atomic writers all funnel into
 * write_file_atomically_or_abandon, which creates the temporary, fills it, flushes, closes,
 * renames and flushes the folder, in that order. With no_replace the rename goes through
 * move_no_replace instead, while create_new_file writes directly under the final name. The
 * internal helpers return 0 or an errno value, and their callers add the step and the path. The
 * only state shared between calls is the atomic test hook.
 */
#include "base/src/atomic_write.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace vorn_base {
namespace {

std::unexpected<WriteFailure> failed(int error, std::string step, const std::filesystem::path& path) {
  return std::unexpected(WriteFailure{error, std::move(step), path});
}

int write_all(int fd, std::string_view bytes) {
  std::size_t written = 0;
  while (written < bytes.size()) {
    // The kernel may take fewer bytes than offered: if it takes 4 of 10, the next call starts at
    // offset 4 and offers the remaining 6.
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      // A signal arrived before anything was written, so the same range is offered again.
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // a write that takes nothing would loop for ever
    written += static_cast<std::size_t>(n);
  }
  return 0;
}

// Flushes the folder's entry list so a finished rename is on disk too. File
// systems that cannot sync a folder say EINVAL; the file itself is safe then.
int sync_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The result is settled before close, which may change errno.
  const int result = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return result;
}

std::atomic<BeforeMove> before_move{nullptr};

std::unexpected<WriteFailure> taken(const std::filesystem::path& to) { return failed(EEXIST, "move", to); }

int move_once(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Any other error is final, such as EEXIST for a taken name; only EINVAL leads to the fallback.
  if (errno != EINVAL) return errno;
  // The file system has no no-replace rename. A file is linked under the new
  // name, which fails when the name is taken, and then unlinked from the old.
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
  }
  // A folder cannot be linked: check, then rename. What appears in between
  // is replaced only if it is an empty folder (rename refuses anything else).
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  // Only ENOENT shows that the name is free; after any other error the target's state is unknown,
  // so nothing is moved.
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void set_before_move(BeforeMove hook) noexcept { before_move.store(hook); }

// The step matters as well as the code: an exclusive temporary or create_new_file can also fail
// with EEXIST, but at the step "create", and that does not count here.
bool already_exists(const WriteFailure& failure) noexcept { return failure.error == EEXIST && failure.step == "move"; }

std::expected<void, WriteFailure> flush_folder(const std::filesystem::path& folder) {
  if (const int error = sync_folder(folder)) return failed(error, "flush", folder);
  return {};
}

std::expected<void, WriteFailure> move_no_replace(const std::filesystem::path& from,
                                                  const std::filesystem::path& to, bool flush) {
  // Loaded once, so the pointer tested is the pointer called even if another thread changes the
  // hook in between.
  if (const BeforeMove hook = before_move.load()) hook(to);
  if (const int error = move_once(from, to)) {
    // Renaming a folder onto one that has entries may give ENOTEMPTY, which also means that the
    // name is taken.
    if (error == EEXIST || error == ENOTEMPTY) return taken(to);
    return failed(error, "move", to);
  }
  if (!flush) return {};
  if (const int error = sync_folder(to.parent_path())) return failed(error, "flush the folder of", to);
  return {};
}

std::expected<void, WriteFailure> create_new_file(const std::filesystem::path& path,
                                                  const ProduceOrAbandon& produce, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return failed(errno, "create", path);
  int write_error = 0;
  const bool finished = produce([&](std::string_view piece) {
    // The first error is kept and later pieces are dropped. The producer is not told, so it still
    // runs to its end.
    if (write_error == 0) write_error = write_all(fd, piece);
  });
  // A real write error takes precedence over the producer giving up.
  if (write_error == 0 && !finished) write_error = ECANCELED;
  if (write_error == 0 && ::fsync(fd) != 0) {
    write_error = errno;
    ::close(fd);
    return failed(write_error, "flush", path);
  }
  if (::close(fd) != 0 && write_error == 0) return failed(errno, "close", path);
  if (write_error != 0) return failed(write_error, "write", path);
  return {};
}

std::string WriteFailure::description() const { return std::strerror(error); }

std::string WriteFailure::sentence() const {
  return "could not " + step + " " + path.string() + ": " + description();
}

std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                        std::string_view bytes,
                                                        const AtomicWriteOptions& options) {
  return write_file_atomically(target, [bytes](const PutBytes& put) { put(bytes); }, options);
}

std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& target,
                                                        const std::function<void(const PutBytes& put)>& produce,
                                                        const AtomicWriteOptions& options) {
  return write_file_atomically_or_abandon(
      target,
      [&produce](const PutBytes& put) {
        produce(put);
        return true;
      },
      options);
}

std::expected<void, WriteFailure> write_file_atomically_or_abandon(const std::filesystem::path& target,
                                                                   const ProduceOrAbandon& produce,
                                                                   const AtomicWriteOptions& options) {
  const std::filesystem::path folder = target.parent_path();
  if (options.make_folders && !folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return failed(ec.value(), "create", folder);
  }
  std::filesystem::path temp = options.temp;
  if (temp.empty()) {
    // The suffix is appended to the name itself, so "a/b.json" becomes "a/b.json.partial" in the
    // same folder. Rename cannot cross file systems, so a caller's own temp must be on the
    // target's.
    temp = target;
    temp += ".partial";
  }
  const int exclusive = options.exclusive ? O_EXCL : O_TRUNC;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | exclusive | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) return failed(errno, "create", temp);
  // The error comes in by value, so the close and unlink here cannot overwrite it. Pass open as
  // false once close has been called, since the descriptor number may by then belong to another
  // thread's file.
  auto give_up = [&](int error, const char* step, const std::filesystem::path& path, bool open) {
    if (open) ::close(fd);
    ::unlink(temp.c_str());
    return failed(error, step, path);
  };
  // The mask trims the mode given to open, for example 0666 under mask 022 gives 0644; fchmod
  // ignores the mask.
  if (options.exact_mode && ::fchmod(fd, *options.exact_mode) != 0) return give_up(errno, "create", temp, true);
  int write_error = 0;
  const bool finished = produce([&](std::string_view piece) {
    if (write_error == 0) write_error = write_all(fd, piece);
  });
  if (write_error == 0 && !finished) write_error = ECANCELED;
  if (write_error != 0) return give_up(write_error, "write", temp, true);
  if (options.flush && (options.data_sync ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
    return give_up(errno, "flush", temp, true);
  }
  // Closed before the rename, so a watcher of the folder sees nothing of the
  // target but its one arrival.
  if (::close(fd) != 0) return give_up(errno, "close", temp, false);
  if (options.no_replace) {
    auto moved = move_no_replace(temp, target);
    if (!moved) ::unlink(temp.c_str());
    return moved;
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return give_up(errno, "replace", target, false);
  if (!options.flush) return {};
  // The rename has already happened, so a failure here leaves the new file at the target and no
  // temporary to remove.
  if (const int error = sync_folder(folder)) return failed(error, "flush the folder of", target);
  return {};
}

std::expected<void, std::string> write_atomically(const std::filesystem::path& target,
                                                  std::string_view bytes,
                                                  std::string_view temp_suffix) {
  AtomicWriteOptions options;
  options.temp = target;
  options.temp += std::string(temp_suffix);
  auto written = write_file_atomically(target, bytes, options);
  if (!written) return std::unexpected(written.error().sentence());
  return {};
}

}  // namespace vorn_base
